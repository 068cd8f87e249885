#pragma once
#include <QDebug>
#include <QString>

// Engine log lines open with the unit's port: [ "port" ] text
#define UPG_LOG qDebug() << "[" << m_com_name << "]"

// The start of one step: logs "[ "port" ] Start <name>" and remembers the
// step, so that a failed run can name where it stopped. Further items may be
// streamed behind it.
#define UPG_STEP(name) (set_step(name), UPG_LOG << "Start" << (name))

// A byte as lower-case hexadecimal without leading zeros, unquoted in the log.
inline QByteArray upg_hex(unsigned char byte)
{
    return QByteArray::number(byte, 16);
}

// Country codes are logged as 0x%02x.
inline QString upg_code_text(unsigned int code)
{
    return QString::asprintf("0x%02x", code);
}

// A 32-bit value as lower-case hexadecimal, unquoted in the log.
inline QByteArray upg_hex8(unsigned int value)
{
    return QByteArray::number(value, 16);
}
