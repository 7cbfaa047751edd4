// Differential target for the fast reader: the input, split at NUL bytes
// into messages (as the listener frames them), is mapped into one batch
// through jsoncpp and through FastRecordReader, in both dictionary modes.
// Whenever the fast reader accepts every message, the two batches must be
// the same bytes; whenever it declines, the jsoncpp path alone is used, so
// there is nothing to compare. Each message the fast reader accepts must
// also read the same through both views, value by value: the fast reader's
// one walk both checks the record and indexes its members, and a member
// found through the index must be the one jsoncpp finds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/PathComparison.h"
#include "../support/ViewComparison.h"
#include "mapping/FastRecordReader.h"
#include "mapping/RecordReader.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The jsoncpp path logs a parser's exception at debug.
    kelvo_fuzz::configureQuietLogger();
    std::vector<std::string> messages(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            messages.emplace_back();
        else
            messages.back().push_back(static_cast<char>(data[i]));
    }
    // The batch cycle never maps an empty message.
    std::vector<std::string> nonEmpty;
    for (std::string& message : messages)
        if (!message.empty()) nonEmpty.push_back(std::move(message));
    if (nonEmpty.empty() || nonEmpty.size() > 8) return 0;

    FastRecordReader fastReader;
    RecordReader jsonReader;
    for (const std::string& message : nonEmpty) {
        FastView fast;
        if (fastReader.read(message, fast) != FastRecordReader::Outcome::Accepted) continue;
        const RecordReader::Record json = jsonReader.readWithJsoncpp(message);
        const std::string difference =
            json.path == RecordReader::Path::Jsoncpp ? kelvo_test::viewDifference(json.json, fast) : "not read";
        if (!difference.empty()) {
            std::fprintf(stderr, "FUZZ INVARIANT FAILED: the views read differently: %s\n", difference.c_str());
            std::abort();
        }
    }
    for (const DictionaryCopy mode : {DictionaryCopy::PerBatch, DictionaryCopy::PerRecord}) {
        const kelvo_test::PathComparison paths(mode);
        std::string fast;
        FastRecordReader::Outcome outcome;
        if (!paths.fastBytes(nonEmpty, fast, outcome)) return 0;
        if (paths.jsoncppBytes(nonEmpty) != fast) {
            std::fprintf(stderr, "FUZZ INVARIANT FAILED: the fast path mapped other bytes than jsoncpp\n");
            std::abort();
        }
    }
    return 0;
}
