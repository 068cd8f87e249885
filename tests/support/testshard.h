#pragma once
// Splits one test program's table rows over several CTest entries, so that
// a long table of independent cases runs in parallel processes. CTest sets
// BREVANT_TEST_SHARD="k/n" (k counts from 1) for each entry that
// brevant_add_test(... SHARDS n) registers; without it every row is ours.
#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <QtTest/QTest>
#include <cstdio>

namespace testshard {

struct Shard {
    int index = 0;  // counted from 0
    int count = 1;
};

inline Shard current()
{
    Shard s;
    const QList<QByteArray> parts = qgetenv("BREVANT_TEST_SHARD").split('/');
    if (parts.size() != 2)
        return s;
    bool ok_k = false, ok_n = false;
    const int k = parts[0].toInt(&ok_k);
    const int n = parts[1].toInt(&ok_n);
    if (ok_k && ok_n && n >= 1 && k >= 1 && k <= n) {
        s.index = k - 1;
        s.count = n;
    }
    return s;
}

// BREVANT_TEST_SHARD_LIST=1: the rows are listed, not run. Each row this
// shard owns prints kListedRow, the test function, its data tag (if any) and
// its number on standard output, and no row is run (tests/shards checks with
// it, against the shards CTest has registered, that every row is run by
// exactly one shard).
constexpr char kListedRow[] = "shard-row";
inline bool listing()
{
    return qEnvironmentVariableIntValue("BREVANT_TEST_SHARD_LIST") == 1;
}

// Row i of a table belongs to this process's shard (never while listing).
inline bool owns(int row)
{
    const Shard s = current();
    const bool mine = row % s.count == s.index;
    if (!listing())
        return mine;
    if (mine) {
        const char *function = QTest::currentTestFunction();
        const char *tag = QTest::currentDataTag();
        std::printf("%s\t%s\t%s\t%d\n", kListedRow, function ? function : "", tag ? tag : "", row);
        std::fflush(stdout);
    }
    return false;
}

}  // namespace testshard

// Deals a program's rows out over the shards, in the order Qt Test runs them:
// call it first in the test class's init(), which runs before every row of
// every function. Each shard runs the same sequence and skips the rows that
// belong to another, so the rows must not depend on each other.
#define BREVANT_SHARD_ROW()                                   \
    do {                                                      \
        static int brevant_shard_row_ = 0;                    \
        if (!testshard::owns(brevant_shard_row_++))           \
            QSKIP("run by another shard of this program");    \
    } while (false)
