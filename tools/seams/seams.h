#pragma once
// The test seams of a test build: what lets the program meet simulated units.
//
// - BREVANT_HID_SIM: the simulated 2.4 GHz device (tools/hidsim) instead of
//   hidapi, configured from the variable's value;
// - BREVANT_EXTRA_PORTS and BREVANT_ONLY_EXTRA_PORTS: the unit simulator's
//   pseudo-terminals among the serial ports.
//
// The program itself knows none of them: it offers a hook for each
// (cv_hid_set_env_hook, portlist_set_extra_ports_gate), and this library
// fills them in when it is linked into a program or a test. An object file of
// it (seams_entry.cpp) installs them before main(). A program running from
// its installed location never honours them, whatever its build.

// True when this process may honour the seams: it does not run from an
// installed location (the package's data directory beside the program). A
// process without an application object yet is a test (every program makes
// its application object first).
bool seams_live();

// Installs both hooks (seams_entry.cpp calls it before main()).
void seams_install();
