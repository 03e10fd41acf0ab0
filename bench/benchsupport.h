/*
 * Shared helpers for the benchmark drivers: read a whole file or end the process, and print the
 * minimum, median and maximum of a set of timings.
 */
#pragma once
// Small pieces the hand-written benchmark drivers share.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qv::bench {

// A file that cannot be opened ends the process with status 1.
inline QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        std::exit(1);
    }
    return f.readAll();
}

// Sorts its own copy; of four values it returns the third, at index 4 / 2.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline void stats(const char* what, const std::vector<double>& v) {
    std::printf("%s: min %.2f  median %.2f  max %.2f\n", what, *std::min_element(v.begin(), v.end()),
                median(v), *std::max_element(v.begin(), v.end()));
}

} // namespace qv::bench
