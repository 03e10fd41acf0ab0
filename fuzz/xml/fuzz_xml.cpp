// Parse, write compactly and re-parse arbitrary bytes; any difference or crash is a finding.
#include "xml_roundtrip.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = qv::xmltest::roundTripProblem(
        QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (!problem.empty()) {
        std::fprintf(stderr, "round trip problem: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
