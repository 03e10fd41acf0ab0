/*
 * Shows record categories as a lazy three-level tree: two containers, each with its categories,
 * and each category with its records. CatTreeModel encodes the level, container and category of
 * every index in its internal id. Up front it keeps only each category's count; it reads records
 * from the table in pages on demand and evicts the least recently used pages. Marks cover one
 * category at a time and are kept either as a set of marked ids or as "all except" a set of
 * exceptions. TCatTreeFrame wires the view's search, focus guard and key hook to the model, the
 * status frame and its owner's hooks, and points the table's view at the focused record's
 * category.
 */
#include "ui/cattree.h"

#include "common/errors.h"
#include "store/recordtable.h"
#include "ui/statusframe.h"

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

namespace qv {

namespace {
// internalId: 0 a container; 1 + c a category of container c; 16 + 16 * c + position a record.
constexpr quintptr kRecordBase = 16;
// Search text and record names go through the same folding: upper case, with spaces, double quotes
// and single quotes removed. So a 'b' and AB compare equal.
QString cleaned(QString s) {
    s = s.toUpper();
    s.remove(QLatin1Char(' '));
    s.remove(QLatin1Char('"'));
    s.remove(QLatin1Char('\''));
    return s;
}
} // namespace

// Builds each container's category list once, in the order vocabulary::categories gives. Each
// category gets its position in that list, a count of 0 and no pages; counts mean nothing until
// Build runs.
CatTreeModel::CatTreeModel(TDataModule1& table, QObject* parent)
    : QAbstractItemModel(parent), m_table(table) {
    QStyle* style = QApplication::style();
    m_containerIcons[0] = style->standardIcon(QStyle::SP_DriveHDIcon);
    m_containerIcons[1] = style->standardIcon(QStyle::SP_DriveNetIcon);
    m_categoryIcon = style->standardIcon(QStyle::SP_DirIcon);
    m_recordIcons[0] = style->standardIcon(QStyle::SP_FileIcon);
    m_recordIcons[1] = style->standardIcon(QStyle::SP_FileDialogDetailedView);
    m_containerFont = QApplication::font();
    m_containerFont.setBold(true);
    for (int c = 0; c < 2; ++c) {
        const auto container = static_cast<ContainerType>(c);
        int pos = 0;
        for (RecordState s : vocabulary::categories(container))
            m_cats[c].push_back(Category{container, s, pos++, 0, false, {}});
    }
}

// Decided from the internal id alone: 0 is a container, 1 to 15 a category, 16 and above a record.
// An invalid index gives -1.
int CatTreeModel::level(const QModelIndex& index) {
    if (!index.isValid()) return -1;
    const quintptr id = index.internalId();
    return id == 0 ? 0 : id < kRecordBase ? 1 : 2;
}

// Example: a record of container 1 at category position 3 has id 16 + 16·1 + 3 = 35, and (35 − 16)
// / 16 = 1. For a container, its own row is its container value.
std::optional<ContainerType> CatTreeModel::container(const QModelIndex& index) {
    switch (level(index)) {
    case 0:
        return static_cast<ContainerType>(index.row());
    case 1:
        return static_cast<ContainerType>(index.internalId() - 1);
    case 2:
        return static_cast<ContainerType>((index.internalId() - kRecordBase) / 16);
    default:
        return std::nullopt;
    }
}

// A category's row and the category position packed into a record id point into the same vector.
// For id 50, v is 34, which gives container 34 / 16 = 2 and position 34 % 16 = 2. Containers and
// invalid indexes give null.
CatTreeModel::Category* CatTreeModel::categoryOf(const QModelIndex& index) const {
    switch (level(index)) {
    case 1:
        return &m_cats[index.internalId() - 1].at(index.row());
    case 2: {
        const quintptr v = index.internalId() - kRecordBase;
        return &m_cats[v / 16].at(v % 16);
    }
    default:
        return nullptr;
    }
}

// Looks up by the category's state value, not by its position, so stateIndex is a RecordState
// number. Gives null when the container has no category for that state.
CatTreeModel::Category* CatTreeModel::category(ContainerType c, int stateIndex) const {
    for (auto& cat : m_cats[int(c)])
        if (int(cat.state) == stateIndex) return &cat;
    return nullptr;
}

// The reverse of category(). The position, taken from the row for a category or from id modulo 16
// for a record, is turned back into the state value through the same vocabulary list. Containers
// and invalid indexes give -1.
int CatTreeModel::stateIndex(const QModelIndex& index) {
    const int l = level(index);
    if (l < 1) return -1;
    const auto c = *container(index);
    const int pos = l == 1 ? index.row() : int((index.internalId() - kRecordBase) % 16);
    return int(vocabulary::categories(c).at(pos));
}

// A record's id carries only its container and category position, not its row: all records of one
// category share one id, and the row tells them apart. Rows past the count, any column other than
// 0 and children of records give an invalid index.
QModelIndex CatTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    if (!parent.isValid()) return row < 2 ? createIndex(row, 0, quintptr(0)) : QModelIndex();
    // The view asks this once for each record row of an expanded category: kept short.
    const quintptr id = parent.internalId();
    if (id >= kRecordBase) return {};
    // A container's children are its categories, whose id 1 + container row comes from the
    // parent's row.
    if (id == 0)
        return row < int(m_cats[parent.row()].size()) ? createIndex(row, 0, quintptr(1 + parent.row()))
                                                      : QModelIndex();
    const Category& cat = m_cats[id - 1][size_t(parent.row())];
    return row < cat.count
               ? createIndex(row, 0, kRecordBase + 16 * quintptr(cat.container) + quintptr(cat.position))
               : QModelIndex();
}

// Rebuilds the parent from the id. A category's parent is the container at row id − 1; a record's
// parent is the category at row v % 16 with id 1 + v / 16.
QModelIndex CatTreeModel::parent(const QModelIndex& child) const {
    switch (level(child)) {
    case 1:
        return createIndex(int(child.internalId() - 1), 0, quintptr(0));
    case 2: {
        const quintptr v = child.internalId() - kRecordBase;
        return createIndex(int(v % 16), 0, quintptr(1 + v / 16));
    }
    default:
        return {};
    }
}

// Answers from counts only: a category reports its stored count without reading any record.
int CatTreeModel::rowCount(const QModelIndex& parent) const {
    switch (level(parent)) {
    case -1:
        return 2;
    case 0:
        return int(m_cats[parent.row()].size());
    case 1:
        return int(categoryOf(parent)->count);
    default:
        return 0;
    }
}

// For records the answer is no, without calling rowCount.
bool CatTreeModel::hasChildren(const QModelIndex& parent) const {
    return !(parent.isValid() && parent.internalId() >= kRecordBase) && rowCount(parent) > 0;
}

// Reads rows from first up to the lesser of the count and first + kPage. Each fetch gets the id of
// the row before it, so the table can step on from there; -1 means there is no such row. A failed
// or throwing fetch leaves a placeholder name but still takes its place, so later rows keep their
// positions. m_fetched counts every row attempted.
std::vector<CatTreeModel::Rec> CatTreeModel::readPage(const Category& cat, qint64 page,
                                                      qint64 previous) const {
    std::vector<Rec> recs;
    const qint64 first = page * kPage;
    const qint64 last = std::min(cat.count, first + kPage);
    for (qint64 r = first; r < last; ++r) {
        FetchedRecord f;
        Rec rec;
        bool ok = false;
        try {
            ok = m_table.FetchInView(int(r), previous, cat.container, cat.state, f, cat.count);
        } catch (const std::exception&) {
            ok = false;
        }
        if (ok) {
            rec.id = f.id;
            rec.templateIndex = f.templateIndex;
            rec.name = f.name;
            rec.hint = f.hint;
        } else {
            rec.name = QStringLiteral("(ошибка при загрузке записи)");
        }
        previous = rec.id;
        ++m_fetched;
        recs.push_back(std::move(rec));
    }
    return recs;
}

const CatTreeModel::Rec& CatTreeModel::record(Category& cat, qint64 row) const {
    const qint64 page = row / kPage;
    auto it = cat.pages.find(page);
    if (it == cat.pages.end()) {
        // A page is read by stepping from the last row of the page before it; without that page its first
        // row is sought by position, a walk through the category. Going upwards (the page after it is
        // read) each page would pay that walk, so a few pages are read from one seek.
        qint64 from = page;
        // This happens only when page + 1 is held, which is what moving upwards looks like. from
        // then steps below page while the earlier pages are not held, up to kUpwardPages pages in
        // all and never below 0. Example: page 10 is wanted and page 11 is held; from goes down
        // through 9, 8, … until it reaches that limit, page 0, or a page just below that is held.
        if (cat.pages.count(page + 1))
            while (from > 0 && page - from < kUpwardPages - 1 && !cat.pages.count(from - 1))
                --from;
        // The last id of the page just before from seeds the first fetch. Without that page, the
        // first row is found by position.
        qint64 previous = -1;
        if (auto before = cat.pages.find(from - 1); before != cat.pages.end() && !before->second.recs.empty())
            previous = before->second.recs.back().id;
        for (qint64 p = from; p <= page; ++p) {
            std::vector<Rec> recs = readPage(cat, p, previous);
            previous = recs.empty() ? -1 : recs.back().id;
            // Once kMaxPages pages are held, a linear scan picks the page with the smallest used
            // stamp and drops it before the new page goes in.
            if (cat.pages.size() >= size_t(kMaxPages)) {
                auto oldest = cat.pages.begin();
                for (auto q = cat.pages.begin(); q != cat.pages.end(); ++q)
                    if (q->second.used < oldest->second.used) oldest = q;
                cat.pages.erase(oldest);
            }
            it = cat.pages.emplace(p, Category::Page{std::move(recs), ++m_clock}).first;
        }
    }
    // The page is stamped on every access, not only when it is read, so pages the view keeps
    // painting survive eviction.
    it->second.used = ++m_clock;
    return it->second.recs.at(size_t(row - page * kPage));
}

// Never reads from the table: gives null when the row's page is not held. Used while the scroll
// bar is being dragged, so the rows passed over fetch nothing.
const CatTreeModel::Rec* CatTreeModel::cachedRecord(const Category& cat, qint64 row) const {
    const auto it = cat.pages.find(row / kPage);
    return it == cat.pages.end() ? nullptr : &it->second.recs.at(size_t(row % kPage));
}

QVariant CatTreeModel::data(const QModelIndex& index, int role) const {
    const int l = level(index);
    if (l < 0) return {};
    // The level, container and state roles are answered for every level before anything else.
    if (role == LevelRole) return l;
    if (role == ContainerRole) return int(*container(index));
    if (role == StateRole) return stateIndex(index);
    if (l == 0) {
        const auto c = static_cast<ContainerType>(index.row());
        switch (role) {
        case Qt::DisplayRole:
            return vocabulary::containerCaption(c);
        case Qt::ToolTipRole:
        case HintRole:
            return vocabulary::containerDescription(c);
        case Qt::FontRole:
            return m_containerFont;
        case Qt::ForegroundRole:
            return QColor(53, 64, 80);
        case Qt::DecorationRole:
            return m_containerIcons[c == ContainerType::Records ? 0 : 1];
        default:
            return {};
        }
    }
    Category* cat = categoryOf(index);
    if (l == 1) {
        const QString caption = vocabulary::categoryCaption(cat->container, cat->state);
        switch (role) {
        case Qt::DisplayRole:
            // A failed category shows a note in place of its count; otherwise the caption is
            // followed by the count in brackets, e.g. "  (42)" for 42 records.
            return cat->failed
                       ? caption + QStringLiteral(" (ошибка загрузки записей)")
                       : caption + QStringLiteral("  (") + QString::number(cat->count) + QLatin1Char(')');
        case Qt::ToolTipRole:
        case HintRole:
            return vocabulary::categoryHint(cat->container, cat->state);
        case CountRole:
            return cat->count;
        case Qt::ForegroundRole:
            // Empty categories are grey whatever their state. Two Records categories have their
            // own colours; the others keep the view's default.
            if (cat->count == 0) return QColor(120, 120, 120);
            if (cat->container == ContainerType::Records && cat->state == RecordState::Ready)
                return QColor(0, 104, 0);
            if (cat->container == ContainerType::Records && cat->state == RecordState::Fault)
                return QColor(85, 0, 0);
            return {};
        case Qt::DecorationRole:
            return m_categoryIcon;
        default:
            return {};
        }
    }
    // The view asks for these roles for each painted row. Answering them empty before any record
    // lookup keeps them from reading a page.
    if (role == Qt::SizeHintRole || role == Qt::FontRole || role == Qt::ForegroundRole ||
        role == Qt::BackgroundRole || role == Qt::TextAlignmentRole)
        return {};
    // While fetching is paused, a row whose page is not held shows nothing until the slider is
    // released and the view repaints.
    const Rec* cached = m_fetchPaused ? cachedRecord(*cat, index.row()) : &record(*cat, index.row());
    if (!cached) return {};
    const Rec& rec = *cached;
    switch (role) {
    case Qt::DisplayRole:
        return rec.name;
    case Qt::ToolTipRole:
    case HintRole:
        return rec.hint;
    case RecordIdRole:
        return rec.id;
    case Qt::CheckStateRole:
        // A record shows a check box only when its whole category is marked or it has been toggled
        // at least once. Checked or Unchecked then follows isMarked.
        if (!hasCheckBox(rec.id)) return {};
        return isMarked(rec.id) ? Qt::Checked : Qt::Unchecked;
    case Qt::DecorationRole:
        // Odd template indexes take the second icon, even ones the first.
        return m_recordIcons[rec.templateIndex % 2 ? 1 : 0];
    default:
        return {};
    }
}

Qt::ItemFlags CatTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // A record never has children: the view then skips asking for them on each of a million rows.
    if (index.internalId() >= kRecordBase)
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
    // Containers and categories can be selected but never carry a check box.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

bool CatTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Only a record's check box can be edited; any other role or level is refused.
    if (role != Qt::CheckStateRole || level(index) != 2) return false;
    setMarked(index, value.toInt() == Qt::Checked);
    return true;
}

// Reads the record's page if needed, so asking for an id can fetch from the table. Anything other
// than a record gives -1.
qint64 CatTreeModel::recordId(const QModelIndex& index) const {
    if (level(index) != 2) return -1;
    return record(*categoryOf(index), index.row()).id;
}

QString CatTreeModel::recordName(const QModelIndex& index) const {
    if (level(index) != 2) return {};
    return record(*categoryOf(index), index.row()).name;
}

qint64 CatTreeModel::count(ContainerType c, int stateIndex) const {
    const Category* cat = category(c, stateIndex);
    return cat ? cat->count : 0;
}

// Every held page is dropped first, since the rows may have changed. The count comes from
// CountInView for the category's single state; a negative count or an exception marks the category
// failed, with count 0.
void CatTreeModel::count(Category& cat) {
    cat.pages.clear();
    try {
        const qint64 n = m_table.CountInView({cat.state}, cat.container, false);
        cat.failed = n < 0;
        cat.count = std::max<qint64>(0, n);
    } catch (const std::exception&) {
        cat.failed = true;
        cat.count = 0;
    }
}

// The counting happens inside one model reset, so views drop every index before the counts change.
void CatTreeModel::Build() {
    beginResetModel();
    for (auto& cats : m_cats)
        for (auto& cat : cats)
            count(cat);
    endResetModel();
}

QModelIndex CatTreeModel::containerIndex(ContainerType c) const {
    return index(int(c), 0);
}

QModelIndex CatTreeModel::categoryIndex(ContainerType c, int stateIndex) const {
    const Category* cat = category(c, stateIndex);
    return cat ? index(cat->position, 0, containerIndex(c)) : QModelIndex();
}

// The old rows are removed first. The new count is then taken on a copy and moved in between
// beginInsertRows and endInsertRows, so the view never sees a count its row notifications have not
// announced. The final dataChanged repaints the category caption with the new count.
void CatTreeModel::RefreshCategory(ContainerType c, int stateIndex) {
    Category* cat = category(c, stateIndex);
    if (!cat) return;
    const QModelIndex parent = categoryIndex(c, stateIndex);
    if (cat->count > 0) {
        beginRemoveRows(parent, 0, int(cat->count - 1));
        cat->count = 0;
        cat->pages.clear();
        endRemoveRows();
    }
    Category fresh = *cat;
    count(fresh);
    if (fresh.count > 0) {
        beginInsertRows(parent, 0, int(fresh.count - 1));
        *cat = std::move(fresh);
        endInsertRows();
    } else {
        *cat = std::move(fresh);
    }
    Q_EMIT dataChanged(parent, parent);
}

void CatTreeModel::RemoveRecordRow(const QModelIndex& record) {
    if (level(record) != 2) return;
    Category* cat = categoryOf(record);
    const int row = record.row();
    // Example: removing row 250 drops page 250 / kPage and every page after it; the earlier pages
    // keep their rows. The category row is told of the change afterwards, so its caption count is
    // repainted.
    const qint64 page = row / kPage;
    beginRemoveRows(record.parent(), row, row);
    // The rows after it move up: pages from its own on are fetched again.
    cat->pages.erase(cat->pages.lower_bound(page), cat->pages.end());
    --cat->count;
    endRemoveRows();
    const QModelIndex parent = categoryIndex(cat->container, int(cat->state));
    Q_EMIT dataChanged(parent, parent);
}

// Announces one new row at the top without reading the table. All pages are dropped, since every
// row moves down by one.
void CatTreeModel::AddFirstRow(ContainerType c, int stateIndex) {
    Category* cat = category(c, stateIndex);
    if (!cat) return;
    const QModelIndex parent = categoryIndex(c, stateIndex);
    beginInsertRows(parent, 0, 0);
    cat->pages.clear();
    ++cat->count;
    endInsertRows();
    Q_EMIT dataChanged(parent, parent);
}

void CatTreeModel::RefreshRow(const QModelIndex& index) {
    // Drops the page that holds the row, so the next paint reads it again. For a container or a
    // category, only the repaint happens.
    if (Category* cat = categoryOf(index); cat && level(index) == 2) cat->pages.erase(index.row() / kPage);
    Q_EMIT dataChanged(index, index);
}

// ---- Marks.

bool CatTreeModel::isMarked(qint64 id) const {
    // In all-marked mode, a record is marked unless it is listed as an exception; otherwise it is
    // marked only if it is in the marked set.
    return m_allMarked ? !m_allExcept.contains(id) : m_markedIds.contains(id);
}

bool CatTreeModel::hasCheckBox(qint64 id) const {
    return m_allMarked || m_boxed.contains(id);
}

// Marks cover one category. Touching a record of another category first clears every mark and
// takes that category. The record's id is read, which may fetch its page, and the id joins
// m_boxed, so its check box stays shown after it is unmarked.
void CatTreeModel::setMarked(const QModelIndex& index, bool on) {
    const Category* cat = categoryOf(index);
    const std::pair<ContainerType, int> key{cat->container, int(cat->state)};
    if (m_marked != key) {
        clearMarks();
        m_marked = key;
    }
    const qint64 id = recordId(index);
    m_boxed.insert(id);
    if (m_allMarked) {
        if (on)
            m_allExcept.remove(id);
        else
            m_allExcept.insert(id);
    } else if (on) {
        m_markedIds.insert(id);
    } else {
        m_markedIds.remove(id);
    }
    Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});
}

// Switches the category to all-marked mode with no exceptions. No record ids are read, so a
// category of any size is marked at once.
void CatTreeModel::markCategory(ContainerType c, int stateIndex) {
    clearMarks();
    m_marked = std::pair{c, stateIndex};
    m_allMarked = true;
    emitMarksChanged();
}

// Every record also loses its check box, because m_boxed is emptied.
void CatTreeModel::clearMarks() {
    m_marked.reset();
    m_markedIds.clear();
    m_boxed.clear();
    m_allMarked = false;
    m_allExcept.clear();
    emitMarksChanged();
}

void CatTreeModel::emitMarksChanged() {
    // Only rows read from the table can show a check box; a row read later shows its mark then. A range
    // over a whole category would cost the tree view a search per row through a million rows.
    for (auto& cats : m_cats)
        for (auto& cat : cats) {
            if (cat.pages.empty()) continue;
            const QModelIndex p = categoryIndex(cat.container, int(cat.state));
            // Runs of consecutive held pages become one range. With pages 2, 3 and 5 held, the
            // ranges are rows 2·kPage to 4·kPage − 1, and 5·kPage to one less than the lesser of
            // 6·kPage and the count.
            auto it = cat.pages.begin();
            while (it != cat.pages.end()) {
                const qint64 first = it->first * kPage;
                qint64 next = it->first + 1;
                for (++it; it != cat.pages.end() && it->first == next; ++it)
                    ++next;
                const qint64 last = std::min(cat.count, next * kPage) - 1;
                if (last >= first)
                    Q_EMIT dataChanged(index(int(first), 0, p), index(int(last), 0, p), {Qt::CheckStateRole});
            }
        }
}

// True only when a category is marked and the marked count equals its stored count, as in
// all-marked mode with no exceptions.
bool CatTreeModel::allOfCategoryMarked() const {
    if (!m_marked) return false;
    return markedCount() == count(m_marked->first, m_marked->second);
}

qint64 CatTreeModel::markedCount() const {
    if (!m_marked) return 0;
    // In all-marked mode, the count is the category count minus the number of exceptions.
    if (m_allMarked) return count(m_marked->first, m_marked->second) - m_allExcept.size();
    return m_markedIds.size();
}

QList<qint64> CatTreeModel::markedIds() {
    QList<qint64> ids;
    if (!m_marked) return ids;
    Category* cat = category(m_marked->first, m_marked->second);
    // With marks set one by one the walk ends at the last marked record.
    const qsizetype wanted = m_allMarked ? -1 : m_markedIds.size();
    // Walks the rows from 0 through record(), so it may read every page of the category; in
    // all-marked mode it runs to the category's end. Ids come back in row order.
    for (qint64 r = 0; cat && r < cat->count && (wanted < 0 || ids.size() < wanted); ++r) {
        const qint64 id = record(*cat, r).id;
        if (isMarked(id)) ids << id;
    }
    return ids;
}

// ---- View.

void CatTreeView::keyboardSearch(const QString& search) {
    // Typed characters are added to the search text; if more than 2250 ms have passed since the
    // previous key, a new text starts. This replaces the view's own search: the text goes only to
    // onSearch.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - m_lastKey > 2250) m_search.clear();
    m_lastKey = now;
    m_search += search;
    if (onSearch) onSearch(m_search);
}

// A press on a row other than the current one asks guardFocusMove first. A refusal swallows the
// press, so neither focus nor selection changes.
void CatTreeView::mousePressEvent(QMouseEvent* event) {
    const QModelIndex at = indexAt(event->pos());
    if (at.isValid() && at != currentIndex() && guardFocusMove && !guardFocusMove()) return;
    QTreeView::mousePressEvent(event);
}

void CatTreeView::keyPressEvent(QKeyEvent* event) {
    // keyHook sees every key first and can consume it. Movement keys then face the same guard as
    // mouse presses and end the typed search; all other keys go on to QTreeView.
    if (keyHook && keyHook(event)) return;
    const bool moves = event->key() == Qt::Key_Up || event->key() == Qt::Key_Down ||
                       event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown ||
                       event->key() == Qt::Key_Home || event->key() == Qt::Key_End;
    if (moves && guardFocusMove && !guardFocusMove()) return;
    if (moves) m_search.clear();
    QTreeView::keyPressEvent(event);
}

// ---- Frame.

TCatTreeFrame::TCatTreeFrame(TDataModule1& table, TStatusFrame* status, QWidget* parent)
    : QWidget(parent), m_table(table), m_status(status) {
    setObjectName(QStringLiteral("CatTreeFrame"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QLabel(QStringLiteral("Категории записей"), this);
    header->setObjectName(QStringLiteral("CatTreeHeader"));
    // A palette and a font instead of style sheets: a style sheet routes every row's painting through
    // the style sheet engine.
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    header->setContentsMargins(3, 3, 3, 3);
    layout->addWidget(header);
    m_model = new CatTreeModel(table, this);
    m_view = new CatTreeView(this);
    m_view->setObjectName(QStringLiteral("VTree1"));
    m_view->setHeaderHidden(true);
    // One row height for every node: the view then never measures a million rows.
    m_view->setUniformRowHeights(true);
    QPalette cream = m_view->palette();
    cream.setColor(QPalette::Base, QColor(255, 252, 240));
    m_view->setPalette(cream);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setExpandsOnDoubleClick(true);
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    m_view->setModel(m_model);
    layout->addWidget(m_view);
    // The guard reads m_hooks each time it is called, so hooks set after construction still take
    // effect.
    m_view->guardFocusMove = [this] { return !m_hooks.guardFocusMove || m_hooks.guardFocusMove(); };
    m_view->keyHook = [this](QKeyEvent* e) { return handleKey(e); };
    m_view->onSearch = [this](const QString& text) {
        const QString wanted = cleaned(text);
        if (m_status) m_status->ShowSearchText(QStringLiteral("Поиск по дереву:\r\n  ") + text.toUpper());
        // The search runs over the records already read from the table, from the focused one on.
        const QModelIndex start = focused();
        // Only expanded categories are searched, in container order and for states 0 to 6;
        // categoryIndex is invalid for states a container lacks. The rows are scanned from the top
        // of each category, and the first match that is not the focused row wins.
        for (int c = 0; c < 2; ++c)
            for (int s : {0, 1, 2, 3, 4, 5, 6}) {
                const QModelIndex cat = m_model->categoryIndex(static_cast<ContainerType>(c), s);
                if (!cat.isValid() || !m_view->isExpanded(cat)) continue;
                // At most 4·kPage rows per category are searched, and recordName reads each row's
                // page, so a search fetches no more than four pages per expanded category.
                const int rows = std::min(m_model->rowCount(cat), 4 * CatTreeModel::kPage);
                for (int r = 0; r < rows; ++r) {
                    const QModelIndex rec = m_model->index(r, 0, cat);
                    const QString name = cleaned(m_model->recordName(rec));
                    // A name longer than the text matches if it contains the text; otherwise it
                    // matches if the text starts with the name. So text AB finds XABY, and text
                    // ABCD finds ABC.
                    const bool match =
                        wanted.size() < name.size() ? name.contains(wanted) : wanted.startsWith(name);
                    if (match && rec != start) {
                        // m_searchActive tells onCurrentChanged to leave the search text in the
                        // status line.
                        m_searchActive = true;
                        setFocusedNode(rec);
                        return;
                    }
                }
            }
    };
    // Dragging the slider pauses fetching, so the rows it passes over show only what is already
    // held. Releasing it resumes fetching and repaints, so the rows left on screen are read.
    connect(m_view->verticalScrollBar(), &QAbstractSlider::sliderPressed, this,
            [this] { m_model->setFetchPaused(true); });
    connect(m_view->verticalScrollBar(), &QAbstractSlider::sliderReleased, this, [this] {
        m_model->setFetchPaused(false);
        m_view->viewport()->update();
    });
    connect(m_view->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { onCurrentChanged(current); });
    // The context menu appears only if focus could move to the clicked node, and it opens at the
    // global position of the click.
    connect(m_view, &QTreeView::customContextMenuRequested, this, [this](const QPoint& pos) {
        const QModelIndex at = m_view->indexAt(pos);
        if (!at.isValid() || !setFocusedNode(at)) return;
        if (m_hooks.contextMenu) m_hooks.contextMenu(m_view->viewport()->mapToGlobal(pos), at);
    });
    // Any check-box change, whether from a click or from marking a whole category, lets the owner
    // update its actions.
    connect(m_model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                if (roles.contains(Qt::CheckStateRole) && m_hooks.updateActionStates)
                    m_hooks.updateActionStates();
            });
    m_view->installEventFilter(this);
}

// When quiet errors are set, the failure is silent and only the caller's false return remains.
void TCatTreeFrame::fail(const QString& text) const {
    if (!quietErrors()) qv::raise(text);
}

// The argument is not used. Counts every category, expands both containers and focuses the Records
// container, which runs onCurrentChanged.
void TCatTreeFrame::BuildTree(int) {
    m_model->Build();
    m_view->expand(m_model->containerIndex(ContainerType::Mail));
    m_view->expand(m_model->containerIndex(ContainerType::Records));
    m_view->setCurrentIndex(m_model->containerIndex(ContainerType::Records));
}

QModelIndex TCatTreeFrame::focused() const {
    return m_view->currentIndex();
}

// Focusing the node that is already focused succeeds without asking the guard. Otherwise the
// owner's guard can refuse, and false tells the caller nothing moved.
bool TCatTreeFrame::setFocusedNode(const QModelIndex& index) {
    if (index == focused()) return true;
    if (m_hooks.guardFocusMove && !m_hooks.guardFocusMove()) return false;
    m_view->setCurrentIndex(index);
    m_view->scrollTo(index);
    return true;
}

// Focusing a category expands it. For containers, categories and no focus, the record view is
// cleared, and containers and categories also put their hint in the status line. For a record, the
// table is moved to it first, and the record is shown only when that succeeds.
void TCatTreeFrame::onCurrentChanged(const QModelIndex& current) {
    const int l = CatTreeModel::level(current);
    if (l == 1 && !m_view->isExpanded(current)) m_view->expand(current);
    if (l < 2) {
        if (m_status && l >= 0) m_status->ShowHintText(current.data(CatTreeModel::HintRole).toString());
        if (m_hooks.clearRecordView) m_hooks.clearRecordView();
        return;
    }
    // After a search jump, the status line keeps the search text once. The flag is then reset, so
    // the next move shows the category hint again.
    if (m_searchActive)
        m_searchActive = false;
    else if (m_status)
        m_status->ShowHintText(current.parent().data(CatTreeModel::HintRole).toString());
    bool located = false;
    try {
        located = locateRecord(current);
    } catch (const std::exception&) {
        located = false;
    }
    if (located) {
        if (m_hooks.showFocusedRecord) m_hooks.showFocusedRecord(false);
    } else if (m_hooks.clearRecordView) {
        m_hooks.clearRecordView();
    }
}

// Unlike onCurrentChanged, this reports each failure through fail. The one exception is a focus
// that is not a record, which just returns false.
bool TCatTreeFrame::LocateFocusedRecord() {
    const QModelIndex f = focused();
    if (!f.isValid()) {
        fail(QStringLiteral("В дереве ничего не выделено"));
        return false;
    }
    if (CatTreeModel::level(f) != 2) return false;
    const qint64 id = m_model->recordId(f);
    if (id <= 0) {
        fail(QStringLiteral("Нет данных по выделенному элементу дерева"));
        return false;
    }
    if (!locateRecord(f)) {
        fail(QStringLiteral("Не удалось перейти на запись в таблице"));
        return false;
    }
    return true;
}

// A locate finds only rows of the table's view, and the view is the last category the tree read (the
// rows painted, a count): the record's own category is set first.
bool TCatTreeFrame::locateRecord(const QModelIndex& record) {
    const qint64 id = m_model->recordId(record);
    // Ids of 0 or below are never located; this includes placeholder rows whose fetch failed.
    if (id <= 0) return false;
    m_table.SetView({static_cast<RecordState>(CatTreeModel::stateIndex(record))},
                    CatTreeModel::container(record), false);
    return m_table.LocateById(id);
}

bool TCatTreeFrame::FocusRecordById(qint64 id, RecordState state, std::optional<ContainerType> container) {
    // Without a container, the focused node's container is used. The category is expanded and its
    // rows are scanned from the top, each read from the table, until one has the id. Gives false
    // when no row has it or when the guard refuses the move.
    if (!container && FocusedContainer() >= 0) container = static_cast<ContainerType>(FocusedContainer());
    if (!container) {
        fail(QStringLiteral("В дереве ничего не выделено"));
        return false;
    }
    const QModelIndex cat = m_model->categoryIndex(*container, static_cast<int>(state));
    if (!cat.isValid()) {
        fail(QStringLiteral("Нет указания на ветвь дерева в записи контейнера"));
        return false;
    }
    m_view->expand(cat);
    for (int r = 0; r < m_model->rowCount(cat); ++r) {
        const QModelIndex rec = m_model->index(r, 0, cat);
        if (m_model->recordId(rec) == id) return setFocusedNode(rec);
    }
    return false;
}

// Gives -1 when nothing is focused.
int TCatTreeFrame::FocusedContainer() const {
    const auto c = CatTreeModel::container(focused());
    return c ? int(*c) : -1;
}

qint64 TCatTreeFrame::FocusedRecordId() const {
    return m_model->recordId(focused());
}
int TCatTreeFrame::FocusedLevel() const {
    return CatTreeModel::level(focused());
}
int TCatTreeFrame::FocusedStateIndex() const {
    return CatTreeModel::stateIndex(focused());
}

void TCatTreeFrame::FocusTree() {
    m_view->setFocus();
    // The focused node is also selected, so it shows highlighted once the tree has focus.
    if (focused().isValid()) m_view->selectionModel()->select(focused(), QItemSelectionModel::ClearAndSelect);
}

QRect TCatTreeFrame::NodeScreenRect(const QModelIndex& node) const {
    const QRect r = m_view->visualRect(node);
    // (-1, -1, 0, 0) stands for a node that is invalid, not laid out or scrolled out of the
    // viewport. Otherwise the rect is returned in global coordinates.
    if (!node.isValid() || r.isEmpty() || !m_view->viewport()->rect().intersects(r))
        return QRect(-1, -1, 0, 0);
    return QRect(m_view->viewport()->mapToGlobal(r.topLeft()), r.size());
}

// Flips the focused record's mark and moves focus one row down, so repeated presses mark
// consecutive records. At the last visible row the focus stays.
void TCatTreeFrame::ToggleMark() {
    const QModelIndex f = focused();
    if (CatTreeModel::level(f) != 2) return;
    m_model->setMarked(f, !m_model->isMarked(m_model->recordId(f)));
    const QModelIndex below = m_view->indexBelow(f);
    if (below.isValid()) setFocusedNode(below);
    if (m_hooks.updateActionStates) m_hooks.updateActionStates();
}

void TCatTreeFrame::MarkAll() {
    const QModelIndex f = focused();
    if (!f.isValid()) {
        fail(QStringLiteral("В дереве ничего не выделено"));
        return;
    }
    // A container is ignored; for a category or a record, the whole category is the target. On a
    // fully marked category the marks are cleared. Otherwise the category becomes all-marked,
    // replacing the marks of any other category.
    const int l = CatTreeModel::level(f);
    if (l == 0) return;
    const auto c = *CatTreeModel::container(f);
    const int s = CatTreeModel::stateIndex(f);
    if (m_model->markedCategory() == std::pair{c, s} && m_model->allOfCategoryMarked())
        m_model->clearMarks();
    else
        m_model->markCategory(c, s);
    if (m_hooks.updateActionStates) m_hooks.updateActionStates();
}

void TCatTreeFrame::UnmarkAll() {
    m_model->clearMarks();
    if (m_hooks.updateActionStates) m_hooks.updateActionStates();
}

int TCatTreeFrame::MarkedCategoryIndex() const {
    const auto m = m_model->markedCategory();
    // The state value of the marked category, or 6 when nothing is marked.
    return m ? m->second : 6;
}

QList<qint64> TCatTreeFrame::MarkedRecords() {
    // Reading the marked ids may fetch pages; any std::exception gives an empty list.
    try {
        return m_model->markedIds();
    } catch (const std::exception&) {
        return {};
    }
}

qint64 TCatTreeFrame::MarkedCount() const {
    return m_model->markedCount();
}

void TCatTreeFrame::RemoveRecordNode(qint64 id) {
    const QModelIndex f = focused();
    // The focused record goes through RemoveFocusedRecordNode, so focus moves to a neighbour.
    // Otherwise only the marked category is searched, or every category when none is marked, with
    // at most 16·kPage rows each, read as the search goes. An id that is not found there leaves
    // the tree unchanged.
    if (CatTreeModel::level(f) == 2 && m_model->recordId(f) == id) {
        RemoveFocusedRecordNode();
        return;
    }
    // A batch removes the records of one category; the ones it has not reached yet follow.
    const auto m = m_model->markedCategory();
    for (int c = 0; c < 2; ++c)
        for (RecordState s : vocabulary::categories(static_cast<ContainerType>(c))) {
            if (m && (int(m->first) != c || m->second != int(s))) continue;
            const QModelIndex cat = m_model->categoryIndex(static_cast<ContainerType>(c), int(s));
            const int rows = std::min(m_model->rowCount(cat), 16 * CatTreeModel::kPage);
            for (int r = 0; r < rows; ++r) {
                const QModelIndex rec = m_model->index(r, 0, cat);
                if (m_model->recordId(rec) == id) {
                    m_model->RemoveRecordRow(rec);
                    return;
                }
            }
        }
}

void TCatTreeFrame::RemoveFocusedRecordNode() {
    const QModelIndex f = focused();
    if (CatTreeModel::level(f) != 2) return;
    const QModelIndex cat = f.parent();
    const int row = f.row();
    // Focus moves to the category before the row goes, so the view never holds the removed index
    // as current; m_settingFocus is true during that move. Focus then goes to the row now at the
    // same position, or to the last row, or to the category when it is empty. Removing row 5 of 6
    // leaves 5 rows and focuses row min(5, 4) = 4.
    m_settingFocus = true;
    m_view->setCurrentIndex(cat);
    m_model->RemoveRecordRow(m_model->index(row, 0, cat));
    m_settingFocus = false;
    const int rows = m_model->rowCount(cat);
    const QModelIndex next = rows == 0 ? cat : m_model->index(std::min(row, rows - 1), 0, cat);
    m_view->setCurrentIndex(next);
}

void TCatTreeFrame::RefreshCategory(ContainerType c, RecordState state) {
    const int stateIndex = static_cast<int>(state);
    const QModelIndex cat = m_model->categoryIndex(c, stateIndex);
    if (!cat.isValid()) return;
    const QModelIndex f = focused();
    // A focused record of this category is replaced by its container first, since all of the
    // category's rows are removed. The expanded state is read before the refresh and restored
    // after it, so the category stays open while all its rows are removed and inserted again.
    if (CatTreeModel::level(f) == 2 && f.parent() == cat) m_view->setCurrentIndex(m_model->containerIndex(c));
    const bool wasExpanded = m_view->isExpanded(cat);
    m_model->RefreshCategory(c, stateIndex);
    if (wasExpanded) m_view->expand(cat);
}

void TCatTreeFrame::RefreshAll() {
    // States 0 to 7 are tried for both containers. A state a container has no category for is
    // skipped by the invalid-index check in RefreshCategory.
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s <= 7; ++s)
            RefreshCategory(static_cast<ContainerType>(c), static_cast<RecordState>(s));
}

void TCatTreeFrame::RefreshFocusedNode() {
    // Only the focused row's page is dropped and repainted; the count is not read again.
    m_model->RefreshRow(focused());
}

void TCatTreeFrame::AddToCategory(RecordState state, bool focus, ContainerType c) {
    const int stateIndex = static_cast<int>(state);
    // The model is told of one new row at the top without reading the table again. The category is
    // then expanded, and with focus set, row 0 is focused, which reads its page.
    m_model->AddFirstRow(c, stateIndex);
    const QModelIndex cat = m_model->categoryIndex(c, stateIndex);
    if (!cat.isValid()) return;
    m_view->expand(cat);
    if (focus) setFocusedNode(m_model->index(0, 0, cat));
}

void TCatTreeFrame::EndSearch() {
    m_view->endSearch();
    m_searchActive = false;
}

// ---- Page keys of the category tree: from category to category, and by a screenful with a modifier.

bool TCatTreeFrame::pageKey(QKeyEvent* e) {
    // Home and End go to homeEndKey whatever the modifiers. Any key other than these four returns
    // false and is left to the view.
    if (e->key() == Qt::Key_Home || e->key() == Qt::Key_End) return homeEndKey(e);
    if (e->key() != Qt::Key_PageUp && e->key() != Qt::Key_PageDown) return false;
    CatTreeModel& model = *m_model;
    CatTreeView* view = m_view;
    const bool down = e->key() == Qt::Key_PageDown;
    const QModelIndex f = focused();
    QModelIndex target;
    if (!f.isValid()) {
        target = model.index(0, 0);
    } else if (e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) {
        // As many nodes as the visible height holds, then scroll on by twice the last one's height.
        int used = 0, last = 0;
        target = f;
        for (QModelIndex next = down ? view->indexBelow(f) : view->indexAbove(f); next.isValid();
             next = down ? view->indexBelow(next) : view->indexAbove(next)) {
            int h = view->visualRect(next).height();
            if (h <= 0) h = view->fontMetrics().height();
            if (used + h > view->viewport()->height()) break;
            used += h;
            last = h;
            target = next;
        }
        if (target != f) setFocusedNode(target);
        QScrollBar* bar = view->verticalScrollBar();
        // Example: a 300-pixel viewport with 20-pixel rows takes 15 rows, then scrolls by 40
        // pixels, or by 2 items in per-item mode. There is no scroll when no node fit.
        const int step = view->verticalScrollMode() == QAbstractItemView::ScrollPerItem ? 2 : 2 * last;
        if (last > 0) bar->setValue(bar->value() + (down ? step : -step));
        EndSearch();
        return true;
    } else {
        const int level = CatTreeModel::level(f);
        // Plain PageDown goes from a container to its first category. From a category or a record
        // it goes to the next category, then to the next container, and at the very end to the
        // last node shown.
        if (down) {
            if (level == 0) {
                target = model.index(0, 0, f);
            } else {
                const QModelIndex category = level == 2 ? f.parent() : f;
                target = category.sibling(category.row() + 1, 0);
                if (!target.isValid()) target = model.index(category.parent().row() + 1, 0);
                if (!target.isValid()) {
                    // At the very end: the last node shown, as the End key finds it.
                    target = model.index(model.rowCount() - 1, 0);
                    while (view->isExpanded(target) && model.rowCount(target) > 0)
                        target = model.index(model.rowCount(target) - 1, 0, target);
                }
            }
        } else if (level == 2) {
            // PageUp goes from a record to its category, and from a category to the one above it
            // or to its container. From a container it goes to the last category of the previous
            // container; from the first container it stays put.
            target = f.parent();
        } else if (level == 1) {
            target = f.row() > 0 ? f.sibling(f.row() - 1, 0) : f.parent();
        } else if (f.row() > 0) {
            const QModelIndex previous = model.index(f.row() - 1, 0);
            const int n = model.rowCount(previous);
            target = n > 0 ? model.index(n - 1, 0, previous) : previous;
        } else {
            target = model.index(0, 0);
        }
    }
    if (target.isValid() && target != f) setFocusedNode(target);
    EndSearch();
    return true;
}

// Home and End stay on the focused node's level; Ctrl+Home goes to the first container and Ctrl+End is
// the view's own End.
bool TCatTreeFrame::homeEndKey(QKeyEvent* e) {
    // The keypad state is ignored. Shift, Alt or any other combination falls through to the view.
    const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
    if (mods != Qt::NoModifier && mods != Qt::ControlModifier) return false;
    // Any Home or End ends the search, even the Ctrl+End that is left to the view.
    EndSearch();
    if (e->key() == Qt::Key_End && mods == Qt::ControlModifier) return false;
    CatTreeModel& model = *m_model;
    const QModelIndex f = focused();
    QModelIndex target;
    if (!f.isValid() || mods == Qt::ControlModifier) {
        target = model.index(0, 0);
    } else {
        const int n = model.rowCount(f.parent());
        // Home and End pick the first and last sibling of the focused node: the first or last
        // record of its category, category of its container, or container.
        target = f.sibling(e->key() == Qt::Key_Home ? 0 : n - 1, 0);
    }
    if (target.isValid() && target != f) setFocusedNode(target);
    return true;
}

bool TCatTreeFrame::handleKey(QKeyEvent* e) {
    if (pageKey(e)) return true;
    const QModelIndex f = focused();
    const int l = CatTreeModel::level(f);
    const bool keypad = e->modifiers() & Qt::KeypadModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    // pageKey goes first. Ctrl with keypad minus is then swallowed with no action.
    if (ctrl && keypad && e->key() == Qt::Key_Minus) return true;
    // On containers and categories, keypad plus expands the whole branch and keypad minus
    // collapses the node.
    if (l < 2 && keypad && (e->key() == Qt::Key_Plus || e->key() == Qt::Key_Minus) && !ctrl) {
        if (e->key() == Qt::Key_Plus)
            m_view->expandRecursively(f);
        else
            m_view->collapse(f);
        return true;
    }
    // Return, Enter and Space toggle the expansion of containers and categories.
    if (l < 2 && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space)) {
        m_view->setExpanded(f, !m_view->isExpanded(f));
        return true;
    }
    // Space and Insert toggle a record's mark only while no search text is typed; otherwise they
    // go on to the view. Escape with search text ends the search and clears the status line's
    // search text. Anything unhandled returns false, so the view processes it.
    if (l == 2 && (e->key() == Qt::Key_Space || e->key() == Qt::Key_Insert) &&
        m_view->searchText().isEmpty()) {
        ToggleMark();
        return true;
    }
    if (e->key() == Qt::Key_Escape && !m_view->searchText().isEmpty()) {
        EndSearch();
        if (m_status) m_status->ShowSearchText(QString());
        return true;
    }
    return false;
}

} // namespace qv
