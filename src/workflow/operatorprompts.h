#pragma once
// The questions and notes the window puts to the operator, and the operations its editing guard refuses.
namespace qv {

enum class BalloonKind { Warning, Error, Information, Question };
enum class BalloonButtons { Ok, YesNo, OkCancel, None };
enum class BalloonResult { Yes, No, Ok, Cancel };

// The operations the editing guard refuses while a record is edited.
enum class GuardedOp {
    TreeFocus,
    PageSwitch,
    Add,
    QueryEdit,
    CHQuery,
    Delete,
    Prepare,
    Duplicate,
    Session,
    Close,
    Import,
    Export,
    LoadDicts,
    AddAttach
};

} // namespace qv
