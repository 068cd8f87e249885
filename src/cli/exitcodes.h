#pragma once
// Exit codes of brevantse-upgrade, one set for every command. Scripts test
// these numbers, so they never change; each command's --help says which it
// uses.
//
//   0    the command did what was asked (help printed, unit upgraded, list
//        not empty, package ready, every unit current)
//   1    it did not (unit failed or not found, nothing listed, download
//        failed, some unit not current)
//   2    bad arguments, unknown command, no command at all
//   3    download only: the server offers no package. "update" counts a
//        unit without a package as current (0): there is nothing to do for it.
//   130  update only: stopped by Ctrl-C (128 + SIGINT, as a shell reports it)

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoPackage = 3;
constexpr int kExitInterrupted = 130;
