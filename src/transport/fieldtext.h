#pragma once
#include <QByteArray>

// Text fields of fixed width in the records of units and packages (the
// identification answer, the version file's records): NUL-padded, and a
// field that is full has no terminator. Read up to the first NUL, never
// beyond the field.
template <int N> inline int dev_field_len(const char (&field)[N])
{
    int n = 0;
    while (n < N && field[n] != '\0')
        ++n;
    return n;
}

// The field's text as bytes; callers decode it as the record defines
// (unit fields are ASCII, the version file's values UTF-8).
template <int N> inline QByteArray dev_field_text(const char (&field)[N])
{
    return QByteArray(field, dev_field_len(field));
}
