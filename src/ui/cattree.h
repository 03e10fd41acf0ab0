#pragma once
// The category tree: two containers, their categories (one per record state) and the records of each
// category, read lazily from the record table. A category counts its records when the tree is built or
// refreshed; records are fetched in pages of kPage rows, each page stepping from the row before it, so
// that a category of a million records opens at once and scrolls without scanning the table.
#include "common/errorkit.h"
#include "vocabulary/vocabulary.h"

#include <QAbstractItemModel>
#include <QFont>
#include <QIcon>
#include <QSet>
#include <QTreeView>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QLabel;
class QTimer;

namespace qv {

class TDataModule1;
class TStatusFrame;

class CatTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    static constexpr int kPage = 64;
    // Pages kept per category; the least recently used one goes first. Bounds the memory after scrolling
    // through a large category and the rows the view is told about when marks change.
    static constexpr int kMaxPages = 64;
    // Pages read from one seek by position when scrolling upwards.
    static constexpr int kUpwardPages = 4;
    enum Role { LevelRole = Qt::UserRole + 1, StateRole, ContainerRole, RecordIdRole, HintRole, CountRole };

    explicit CatTreeModel(TDataModule1& table, QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& = {}) const override { return 1; }
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    // Counts every category anew and drops every fetched record.
    void Build();
    void RefreshCategory(ContainerType container, int stateIndex);
    // A record left its category: its row goes, the rows after it move up.
    void RemoveRecordRow(const QModelIndex& record);
    // A record was added to the category: it is the newest, the first row.
    void AddFirstRow(ContainerType container, int stateIndex);
    void RefreshRow(const QModelIndex& record);

    QModelIndex containerIndex(ContainerType c) const;
    QModelIndex categoryIndex(ContainerType c, int stateIndex) const;
    static int level(const QModelIndex& index);
    static std::optional<ContainerType> container(const QModelIndex& index);
    static int stateIndex(const QModelIndex& index);
    qint64 recordId(const QModelIndex& index) const;
    QString recordName(const QModelIndex& index) const;
    qint64 count(ContainerType c, int stateIndex) const;
    // How many record rows were fetched from the table (tests check laziness).
    qint64 fetchedRows() const { return m_fetched; }
    // While the operator drags the scroll bar, rows not read yet show blank instead of being read at
    // every position the drag passes (a far position costs a seek through the category); the view
    // repaints them once the drag ends.
    void setFetchPaused(bool paused) { m_fetchPaused = paused; }
    bool fetchPaused() const { return m_fetchPaused; }

    // ---- Marks.
    bool isMarked(qint64 id) const;
    bool hasCheckBox(qint64 id) const;
    void setMarked(const QModelIndex& record, bool on);
    void markCategory(ContainerType c, int stateIndex);
    void clearMarks();
    bool allOfCategoryMarked() const;
    std::optional<std::pair<ContainerType, int>> markedCategory() const { return m_marked; }
    qint64 markedCount() const;
    // The marked records in tree order (rows stepped through once, page by page).
    QList<qint64> markedIds();

private:
    struct Rec {
        qint64 id = -1;
        int templateIndex = 0;
        QString name;
        QString hint;
    };
    struct Category {
        ContainerType container;
        RecordState state;
        int position;
        qint64 count = 0;
        bool failed = false;
        struct Page {
            std::vector<Rec> recs;
            quint64 used = 0;
        };
        std::map<qint64, Page> pages;
    };
    Category* categoryOf(const QModelIndex& index) const;
    Category* category(ContainerType c, int stateIndex) const;
    const Rec& record(Category& cat, qint64 row) const;
    std::vector<Rec> readPage(const Category& cat, qint64 page, qint64 previous) const;
    const Rec* cachedRecord(const Category& cat, qint64 row) const;
    void count(Category& cat);
    void emitMarksChanged();

    TDataModule1& m_table;
    // The style builds an icon from its picture file on every call: once per model is enough.
    QIcon m_containerIcons[2];
    QIcon m_categoryIcon;
    QIcon m_recordIcons[2];
    QFont m_containerFont;
    mutable std::vector<Category> m_cats[2];
    mutable qint64 m_fetched = 0;
    mutable quint64 m_clock = 0;
    bool m_fetchPaused = false;
    std::optional<std::pair<ContainerType, int>> m_marked;
    QSet<qint64> m_markedIds;
    QSet<qint64> m_boxed;
    bool m_allMarked = false;
    QSet<qint64> m_allExcept;
};

class CatTreeView : public QTreeView {
    Q_OBJECT
public:
    using QTreeView::QTreeView;
    std::function<bool()> guardFocusMove;
    std::function<bool(QKeyEvent*)> keyHook;
    void keyboardSearch(const QString& search) override;
    QString searchText() const { return m_search; }
    void endSearch() { m_search.clear(); }
    std::function<void(const QString&)> onSearch;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString m_search;
    qint64 m_lastKey = 0;
};

// What the tree asks of the main window.
struct CatTreeHooks {
    std::function<bool()> guardFocusMove; // the editing guard: false refuses the move
    std::function<void(bool quiet)> showFocusedRecord;
    std::function<void()> clearRecordView;
    std::function<void()> updateActionStates;
    std::function<void(const QPoint& global, const QModelIndex& node)> contextMenu;
    std::function<void()> entered; // the tree got the focus
};

// The category tree: containers, categories and the records of the table, read page by page.
class TCatTreeFrame : public QWidget, public QuietErrors {
    Q_OBJECT
public:
    TCatTreeFrame(TDataModule1& table, TStatusFrame* status, QWidget* parent = nullptr);

    void setHooks(CatTreeHooks hooks) { m_hooks = std::move(hooks); }

    CatTreeModel& model() { return *m_model; }
    CatTreeView* view() { return m_view; }

    void BuildTree(int containers = 2);
    bool LocateFocusedRecord();
    // The record in the category of `state`, in `container` or else in the focused one.
    bool FocusRecordById(qint64 id, RecordState state, std::optional<ContainerType> container = std::nullopt);
    int FocusedContainer() const;
    qint64 FocusedRecordId() const;
    int FocusedLevel() const;
    int FocusedStateIndex() const;
    QModelIndex focused() const;
    void FocusTree();
    QRect NodeScreenRect(const QModelIndex& node) const;
    void ToggleMark();
    void MarkAll();
    void UnmarkAll();
    int MarkedCategoryIndex() const;
    QList<qint64> MarkedRecords();
    qint64 MarkedCount() const;
    void RemoveRecordNode(qint64 id);
    void RemoveFocusedRecordNode();
    void RefreshCategory(ContainerType container, RecordState state);
    void RefreshAll();
    void RefreshFocusedNode();
    void AddToCategory(RecordState state, bool focus, ContainerType container);
    void EndSearch();
    // Focuses a node the way the operator does (the editing guard decides first).
    bool setFocusedNode(const QModelIndex& index);

private:
    bool locateRecord(const QModelIndex& record);
    void onCurrentChanged(const QModelIndex& current);
    bool handleKey(QKeyEvent* event);
    // Page keys go from category to category (by a screenful with a modifier); Home and End stay on the
    // focused node's level.
    bool pageKey(QKeyEvent* event);
    bool homeEndKey(QKeyEvent* event);
    void fail(const QString& text) const;

    TDataModule1& m_table;
    TStatusFrame* m_status;
    CatTreeModel* m_model;
    CatTreeView* m_view;
    CatTreeHooks m_hooks;
    bool m_searchActive = false;
    bool m_settingFocus = false;
};

} // namespace qv
