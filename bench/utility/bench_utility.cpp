// Figures for utility_t:
//  1. getJsonObjValue and updateJsonValue on a configuration-like document
//     with four-level paths, against hand-written QJsonObject access doing
//     the same reads and writes, in the same run (goal: reads within 2x).
//  2. Processor time of amSleep(1000) on an idle thread, from getrusage
//     (goal: under 2% of one core), beside a loop that spins on
//     processEvents for the same time, for reference.
#include "utility_t.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QStringList>
#include <QThread>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using utility::utility_t;

namespace {

// Builds 6 sections x 6 groups x 5 entries, 180 entries of five members each. insert() stores the
// child as it is at that moment, so each level is filled before it goes into its parent.
QJsonObject configuration() {
    QJsonObject root;
    // The section names here, and the group, entry and member names below, must match those in
    // paths(), or the benchmark would time lookups that end at a missing key.
    const QStringList sections{"installation", "network", "paths", "cloud", "smtp", "knx"};
    for (QString const& s : sections) {
        QJsonObject section;
        for (int g = 0; g < 6; ++g) {
            QJsonObject group;
            for (int e = 0; e < 5; ++e) {
                QJsonObject entry;
                entry.insert(QStringLiteral("id"), QStringLiteral("%1-%2-%3").arg(s).arg(g).arg(e));
                entry.insert(QStringLiteral("enabled"), e % 2 == 0);
                entry.insert(QStringLiteral("port"), 4000 + g * 10 + e);
                entry.insert(QStringLiteral("folder"), QStringLiteral("/data/%1/group%2/entry%3").arg(s).arg(g).arg(e));
                entry.insert(QStringLiteral("tags"), QJsonArray{QStringLiteral("a"), QStringLiteral("b")});
                group.insert(QStringLiteral("entry%1").arg(e), entry);
            }
            section.insert(QStringLiteral("group%1").arg(g), group);
        }
        root.insert(s, section);
    }
    return root;
}

struct path_t {
    QString text;
    QString keys[4];
};

// The 16 paths are distinct, because the indices i % 6, i % 5 and i % 4 repeat together only after
// 60 steps. For i = 7 the path is network/group1/entry2/folder. Section and group share i % 6, so
// each section is read through one group only.
std::vector<path_t> paths() {
    std::vector<path_t> out;
    const char* sections[] = {"installation", "network", "paths", "cloud", "smtp", "knx"};
    const char* leaves[] = {"id", "enabled", "port", "folder"};
    for (int i = 0; i < 16; ++i) {
        path_t p;
        p.keys[0] = QString::fromLatin1(sections[i % 6]);
        p.keys[1] = QStringLiteral("group%1").arg(i % 6);
        p.keys[2] = QStringLiteral("entry%1").arg(i % 5);
        p.keys[3] = QString::fromLatin1(leaves[i % 4]);
        p.text = p.keys[0] + '/' + p.keys[1] + '/' + p.keys[2] + '/' + p.keys[3];
        out.push_back(p);
    }
    return out;
}

// A missing key or a non-object on the way turns into an empty object through toObject(), so the
// chain ends in Undefined instead of failing.
QJsonValue directRead(QJsonObject const& root, path_t const& p) {
    return root.value(p.keys[0]).toObject().value(p.keys[1]).toObject().value(p.keys[2]).toObject().value(p.keys[3]);
}

// value().toObject() yields separate objects, not references into root. The changed innermost
// object must therefore be put back level by level, from c out to root; a skipped insert would
// lose the write.
void directWrite(QJsonObject& root, path_t const& p, QJsonValue const& v) {
    QJsonObject a = root.value(p.keys[0]).toObject();
    QJsonObject b = a.value(p.keys[1]).toObject();
    QJsonObject c = b.value(p.keys[2]).toObject();
    c.insert(p.keys[3], v);
    b.insert(p.keys[2], c);
    a.insert(p.keys[1], b);
    root.insert(p.keys[0], a);
}

// The best of five runs, so that a busy machine disturbs the ratio less.
template <typename F> double nsPerOp(long ops, F&& f) {
    // ops is the number of operations in one call of f, not in all five. f keeps its captured
    // state from run to run.
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        f();
        const double ns = double(t.nsecsElapsed()) / double(ops);
        // The first run sets best, since no time could be lower than the initial 0.
        if (run == 0 || ns < best) best = ns;
    }
    return best;
}

double cpuMs(int who) {
    rusage u{};
    getrusage(who, &u);
    // User plus system time in milliseconds: 1 s and 250000 us give 1000 + 250 = 1250.
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Processor time and wall time of one call on the calling thread.
template <typename F> void cpuOfWait(const char* label, F&& f, double goalPercent) {
    // RUSAGE_THREAD counts the calling thread alone, so work that f hands to another thread would
    // not show. The processor readings enclose the wall readings.
    const double c0 = cpuMs(RUSAGE_THREAD);
    QElapsedTimer wall;
    wall.start();
    f();
    const double wallMs = double(wall.nsecsElapsed()) / 1e6;
    const double cpu = cpuMs(RUSAGE_THREAD) - c0;
    const double percent = 100.0 * cpu / wallMs;
    // A goal of 0 marks a reference row without a verdict. With a goal of 2, 5 ms of processor
    // time in 1000 ms of wall time is 0.5% and counts as met.
    if (goalPercent > 0)
        std::printf("%-44s wall %7.1f ms  cpu %7.2f ms  = %6.2f%% of a core  (goal < %.0f%%: %s)\n", label, wallMs, cpu,
            percent, goalPercent, percent < goalPercent ? "met" : "MISSED");
    else
        std::printf(
            "%-44s wall %7.1f ms  cpu %7.2f ms  = %6.2f%% of a core  (reference)\n", label, wallMs, cpu, percent);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long rounds = argc > 1 ? std::atol(argv[1]) : 20000;
    const QJsonObject doc = configuration();
    const std::vector<path_t> ps = paths();
    const long ops = rounds * long(ps.size());

    // Warm up, and check that both forms agree.
    for (auto const& p : ps)
        if (utility_t::getJsonObjValue(doc, p.text) != directRead(doc, p)) {
            std::fprintf(stderr, "mismatch at %s\n", qPrintable(p.text));
            return 1;
        }

    // Summing the results and printing the sum keeps the compiler from dropping reads whose values
    // are otherwise unused.
    long sink = 0;
    const double readDirect = nsPerOp(ops, [&] {
        for (long r = 0; r < rounds; ++r)
            for (auto const& p : ps) sink += directRead(doc, p).type();
    });
    const double readPath = nsPerOp(ops, [&] {
        for (long r = 0; r < rounds; ++r)
            for (auto const& p : ps) sink += utility_t::getJsonObjValue(doc, p.text).type();
    });

    // Writes run a quarter of the rounds, but at least one: 20000 gives 5000 rounds, or 80000
    // writes per run, and 3 gives 1.
    const long writeRounds = rounds / 4 > 0 ? rounds / 4 : 1;
    const long writeOps = writeRounds * long(ps.size());
    // Both write variants start from equal copies of doc, which itself stays unchanged.
    QJsonObject direct = doc;
    const double writeDirect = nsPerOp(writeOps, [&] {
        for (long r = 0; r < writeRounds; ++r)
            for (auto const& p : ps) directWrite(direct, p, QJsonValue(double(r)));
    });
    QJsonValue viaPath(doc);
    const double writePath = nsPerOp(writeOps, [&] {
        for (long r = 0; r < writeRounds; ++r)
            for (auto const& p : ps) sink += utility_t::updateJsonValue(viaPath, p.text, QJsonValue(double(r)));
    });
    // Both sides made the same writes in the same order, so the final documents must match; at
    // 5000 rounds each addressed leaf ends as 4999.
    if (viaPath.toObject() != direct) {
        std::fprintf(stderr, "updates disagree\n");
        return 1;
    }

    std::printf("JSON paths: %zu four-level paths x %ld rounds on a document of %d sections (checksum %ld)\n",
        ps.size(), rounds, int(doc.size()), sink);
    std::printf("%-44s %8.1f ns/op\n", "read, direct QJsonObject", readDirect);
    // A missed goal is only printed; the exit status stays 0.
    std::printf("%-44s %8.1f ns/op  = %.2fx direct  (goal <= 2x: %s)\n", "read, getJsonObjValue", readPath,
        readPath / readDirect, readPath / readDirect <= 2.0 ? "met" : "MISSED");
    std::printf("%-44s %8.1f ns/op\n", "write, direct QJsonObject", writeDirect);
    std::printf("%-44s %8.1f ns/op  = %.2fx direct\n", "write, updateJsonValue", writePath, writePath / writeDirect);

    std::printf("\nIdle waits (getrusage RUSAGE_THREAD):\n");
    cpuOfWait(
        "amSleep(1000), main thread with dispatcher", [] { utility_t::amSleep(1000); }, 2.0);
    cpuOfWait(
        "aSleep(1), main thread with dispatcher", [] { utility_t::aSleep(1); }, 2.0);
    // The measurement runs inside the new thread because it counts its own thread's time. Joining
    // at once keeps it from overlapping the next one.
    std::thread([] {
        cpuOfWait(
            "amSleep(1000), thread without dispatcher", [] { utility_t::amSleep(1000); }, 2.0);
    }).join();
    // Without WaitForMoreEvents, processEvents returns once nothing is pending, so 50 ms is an
    // upper limit and not a wait, and the loop keeps spinning.
    cpuOfWait(
        "processEvents(AllEvents, 50) spin for 1000 ms",
        [] {
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        },
        0);
    return 0;
}
