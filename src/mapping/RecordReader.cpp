/*
 * Turns one message into a Record. The fast reader tries first, and a message it declines is
 * parsed again from the start by jsoncpp into jsonRoot, which the returned json view points into.
 * A Record starts out as Rejected, so each failing exit only has to set errorText.
 */
#include "mapping/RecordReader.h"

#include <exception>

#include "base/ExceptionName.h"
#include "base/Logger.h"

const char* const RecordReader::kNotAnObject = "* Line 1, Column 1\n  The document root is not a JSON object\n";

RecordReader::Record RecordReader::read(std::string_view message) {
    Record record;
    if (fastReader.read(message, record.fast) == FastRecordReader::Outcome::Accepted) {
        record.path = Path::Fast;
        return record;
    }
    return readWithJsoncpp(message);
}

RecordReader::Record RecordReader::readWithJsoncpp(std::string_view message) {
    Record record;
    // Comments are allowed but not kept.
    bool parsed = false;
    std::string exceptionText;
    try {
        parsed = jsonReader.parse(message.data(), message.data() + message.size(), jsonRoot, false);
    } catch (const std::exception& e) {
        Logger::getInstance()->debug("Exception while parsing json : %s", currentExceptionTypeName().c_str());
        exceptionText = e.what();
    } catch (...) {
        Logger::getInstance()->debug("Exception while parsing json : %s", currentExceptionTypeName().c_str());
    }
    if (!parsed) {
        // After a throw the reader may have no error of its own to report;
        // the exception's text then says what went wrong.
        record.errorText = jsonReader.getFormattedErrorMessages();
        if (record.errorText.empty()) record.errorText = exceptionText;
        // Drops whatever a failed parse left in the tree, so none of it stays in memory until the
        // next read.
        jsonRoot = Json::Value();
        return record;
    }
    // A null root passes: JsonView::member finds no members in it, so fields take their defaults.
    // A root such as [1] is rejected here although it parsed.
    if (!jsonRoot.isObject() && !jsonRoot.isNull()) {
        record.errorText = kNotAnObject;
        return record;
    }
    record.path = Path::Jsoncpp;
    record.json = JsonView(&jsonRoot);
    return record;
}

void RecordReader::clear() { jsonRoot = Json::Value(); }

void RecordReader::release() {
    clear();
    fastReader.release();
}
