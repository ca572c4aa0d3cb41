// Action-word matching for the front end.
#ifndef VX_ISPREFIX_H
#define VX_ISPREFIX_H

// 1 when `tip` is a leading part of `iceberg` (case-sensitive; the empty
// text is a prefix of anything), else 0.  Both must be NUL-terminated.
int isprefix(const char *tip, const char *iceberg);

#endif
