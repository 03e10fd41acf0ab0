#pragma once
// The window's commands as one table: a row names a command and gives its caption, shortcut, hint, the
// menu it sits in, its icon and what it runs; a row may open a submenu instead. CommandCatalogue makes
// the actions and menus from the rows in one loop, in the table's order.
#include "vocabulary/vocabulary.h"

#include <QKeySequence>
#include <QString>
#include <QStyle>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <vector>

class QAction;
class QActionGroup;
class QMenu;
class QMenuBar;
class QWidget;

namespace qv {

enum class CommandMenu {
    None, // an action without a menu (context menus only)
    Record,
    AddRecord,
    QueryRecord,
    DeleteRecord,
    ExtraFields,
    Attachment,
    Exchange,
    Edit,
    Tools,
    Admin,
    View,
    Sort,
    Help
};

struct CommandRow {
    enum Flag : unsigned {
        Plain = 0,
        SeparatorBefore = 1,
        Checkable = 2,
        Checked = 4,
        // Checkable and one of the menu's exclusive group.
        Exclusive = 8
    };
    CommandRow(QString name, QString caption, QKeySequence shortcut, QString hint, CommandMenu menu,
               std::optional<QStyle::StandardPixmap> icon = {}, std::function<void(bool)> run = {},
               unsigned flags = Plain, std::optional<CommandMenu> opens = {})
        : name(std::move(name)), caption(std::move(caption)), shortcut(std::move(shortcut)),
          hint(std::move(hint)), menu(menu), icon(icon), run(std::move(run)), flags(flags), opens(opens) {}
    QString name; // the action's object name; empty for a submenu nobody looks up
    QString caption;
    QKeySequence shortcut;
    QString hint;
    CommandMenu menu = CommandMenu::None;
    std::optional<QStyle::StandardPixmap> icon;
    // Runs on the action's trigger; `checked` is the new state of a checkable action.
    std::function<void(bool checked)> run;
    unsigned flags = Plain;
    // The row opens this submenu inside `menu` instead of being a command.
    std::optional<CommandMenu> opens;
};

// The top-level menus of the menu bar, in order.
struct TopMenu {
    CommandMenu menu;
    QString caption;
};

class CommandCatalogue {
public:
    // Actions belong to `owner` and fire only while the focus is inside its window.
    explicit CommandCatalogue(QWidget* owner) : m_owner(owner) {}
    void build(QMenuBar* bar, const std::vector<TopMenu>& menus, const std::vector<CommandRow>& rows);
    QAction* action(const QString& name) const;
    QMenu* menu(CommandMenu m) const;
    bool empty() const { return m_actions.empty(); }

private:
    QWidget* m_owner;
    std::map<QString, QAction*> m_actions;
    std::map<CommandMenu, QMenu*> m_menus;
    std::map<CommandMenu, QActionGroup*> m_groups;
};

// The record states whose tree nodes show a context-menu item.
class StateSet {
public:
    StateSet() = default;
    StateSet(std::initializer_list<RecordState> states) {
        for (RecordState s : states)
            m_bits |= 1u << static_cast<unsigned>(s);
    }
    bool contains(int stateIndex) const {
        return stateIndex >= 0 && stateIndex < 32 && (m_bits >> stateIndex & 1u);
    }

private:
    unsigned m_bits = 0;
};

} // namespace qv
