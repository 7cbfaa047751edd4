// RejectedDump: the day's file of rejected probe messages, written while the
// agent logs at DEBUG so that a message the agent could not read can be
// looked at whole. Each message is appended as one line to
//
//   <offline_log_dir>-D-M-YYYY-errors.json
//
// where the folder setting is a prefix, not a folder: nothing goes between
// it and the first "-" (its default ends with "/"). The file is opened and
// closed for every message.
//
// Not thread safe: the sender thread's.
#ifndef KELVO_REJECTED_DUMP_H
#define KELVO_REJECTED_DUMP_H

#include <string>

class Clock;

class RejectedDump {
public:
    // `prefix` is offline_log_dir; the clock, which dates the file, must
    // outlive the dump.
    RejectedDump(const std::string& prefix, Clock& clock);

    // Appends `message` to the day's file, then logs at error the parse
    // error `errorText` with the file's name; a file that cannot be opened or
    // written is logged as such instead.
    void save_json_to_disk(const std::string& message, const std::string& errorText);

private:
    // The file of today's date.
    std::string path();

    std::string prefix;
    Clock& clock;  // not owned
};

#endif
