/*
 * Makes menus and actions from a table of rows in one pass and keeps them by name and by menu for
 * later lookups. build must get the top menus first, because each row's menu is looked up in
 * m_menus. A row that opens a submenu registers it there, so only the rows after it can use that
 * submenu.
 */
#include "ui/commandcatalogue.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

namespace qv {

void CommandCatalogue::build(QMenuBar* bar, const std::vector<TopMenu>& menus,
                             const std::vector<CommandRow>& rows) {
    for (const TopMenu& m : menus)
        m_menus[m.menu] = bar->addMenu(m.caption);
    for (const CommandRow& row : rows) {
        // at throws std::out_of_range when a row names a menu that neither the top menus nor an
        // earlier row made.
        QMenu* parent = row.menu == CommandMenu::None ? nullptr : m_menus.at(row.menu);
        if (parent && (row.flags & CommandRow::SeparatorBefore)) parent->addSeparator();
        QAction* a = nullptr;
        if (row.opens) {
            QMenu* sub = parent->addMenu(row.caption);
            m_menus[*row.opens] = sub;
            a = sub->menuAction();
        } else {
            a = new QAction(row.caption, m_owner);
            if (!row.shortcut.isEmpty()) a->setShortcut(row.shortcut);
            // Shortcuts fire only while the focus is inside the main window.
            a->setShortcutContext(Qt::WindowShortcut);
            a->setToolTip(row.hint);
            if (row.flags & (CommandRow::Checkable | CommandRow::Exclusive)) a->setCheckable(true);
            if (row.flags & CommandRow::Checked) a->setChecked(true);
            if (row.flags & CommandRow::Exclusive) {
                // One group per menu, made on that menu's first exclusive row; later exclusive
                // rows of the same menu join it.
                QActionGroup*& group = m_groups[row.menu];
                if (!group) group = new QActionGroup(m_owner);
                group->addAction(a);
            }
            if (row.run) QObject::connect(a, &QAction::triggered, m_owner, row.run);
            if (parent) parent->addAction(a);
            // Adding the action to the owner lets its shortcut work even when it sits in no menu.
            m_owner->addAction(a);
        }
        a->setObjectName(row.name);
        a->setStatusTip(row.hint);
        if (row.icon) a->setIcon(m_owner->style()->standardIcon(*row.icon));
        // A later row with the same name replaces the earlier entry in the lookup map.
        if (!row.name.isEmpty()) m_actions[row.name] = a;
    }
}

QAction* CommandCatalogue::action(const QString& name) const {
    const auto it = m_actions.find(name);
    // An unknown name gives nullptr rather than throwing.
    return it == m_actions.end() ? nullptr : it->second;
}

QMenu* CommandCatalogue::menu(CommandMenu m) const {
    const auto it = m_menus.find(m);
    return it == m_menus.end() ? nullptr : it->second;
}

} // namespace qv
