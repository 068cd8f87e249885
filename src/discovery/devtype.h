#pragma once
#include <QByteArray>

#include "discovery/devprobeinfo.h"

// A text field as bytes up to its first NUL, never beyond the field.
template <int N> QByteArray dev_field_text(const char (&field)[N])
{
    return QByteArray(field, dev_field_len(field));
}

// Sets BsPu (and RtxDev where the type implies it) from the device type text.
// False when the type is not one this program upgrades.
bool dev_type_classify(_st_dev_probe_info &info);
