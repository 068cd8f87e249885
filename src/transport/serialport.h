#pragma once
// The serial port class the transport uses: QSerialPort where Qt SerialPort
// is built (Linux, macOS), the project's own WinSerialPort in the Windows
// build, which offers the same names for what Uart and the port list use.
#if defined(BREVANT_OWN_SERIALPORT)
#include "transport/winserialport.h"
using SerialPort = WinSerialPort;
using SerialPortInfo = WinSerialPortInfo;
#else
#include <QSerialPort>
#include <QSerialPortInfo>
using SerialPort = QSerialPort;
using SerialPortInfo = QSerialPortInfo;
#endif
