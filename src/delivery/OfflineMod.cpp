/*
 * Appends queued text messages, one per line, to a file named after the local day, and removes
 * from the queue those that were written. The directory is looked up on each call, so store_data()
 * carries no file state from one call to the next. Messages go out in queue order and the first
 * failure ends the run, so what stays queued is an unbroken tail.
 */
#include "delivery/OfflineMod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/Clock.h"
#include "base/FileDescriptor.h"
#include "base/Logger.h"
#include "settings/ConfigFactory.h"

// Nothing is zero-padded, and tm counts months from 0 and years from 1900: mday 5, mon 0, year 125
// gives "5-1-2025.txt".
std::string offline_file_path(const std::string& directory, const std::tm& date) {
    char name[96];
    std::snprintf(name, sizeof name, "%d-%lld-%lld.txt", date.tm_mday,
                  static_cast<long long>(date.tm_mon) + 1, static_cast<long long>(date.tm_year) + 1900);
    return directory + "/" + name;
}

OfflineMod::OfflineMod(Clock& clock, std::string configFile) : clock(clock), configFile(std::move(configFile)) {}

void OfflineMod::store_data(std::vector<std::string>* queue) {
    Logger* log = Logger::getInstance();
    std::string directory;
    {
        ConfigFactory factory(configFile);
        directory = factory.getProperty("offline_log_dir");
    }
    const std::string path = offline_file_path(directory, clock.localTime());

    FileDescriptor file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    // Saved at once, because the log call below may change errno.
    const int openError = errno;
    log->info("OFFLINE MODE ->start writing Transaction : %u in file %s",
              static_cast<unsigned>(queue->size()), path.c_str());

    // Messages that cannot be written stay queued for the next cycle rather
    // than being lost; a message cut short by a failing write is removed from
    // the file again so that the retry does not leave half a line behind.
    size_t written = 0;
    if (file.get() < 0) {
        log->error("Cannot open offline file %s: %s; %zu messages kept for the next cycle",
                   path.c_str(), std::strerror(openError), queue->size());
    } else {
        struct stat info {};
        const bool regular = fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
        // Length of the file up to its last whole message. From 100 bytes, a message of 9 moves it
        // to 110 with its newline; if the next one fails midway, the file is cut back to 110.
        // Anything but a regular file is never cut.
        off_t end = regular ? info.st_size : 0;
        for (const std::string& message : *queue) {
            if (!file.writeAll(message.data(), message.size()) || !file.writeAll("\n", 1)) {
                // Kept for the error line, since ftruncate() may overwrite errno.
                const int writeError = errno;
                if (regular && ftruncate(file.get(), end) != 0)
                    log->warn("Cannot remove a partly written message from %s: %s", path.c_str(),
                              std::strerror(errno));
                log->error("Cannot write offline file %s: %s; %zu messages kept for the next cycle",
                           path.c_str(), std::strerror(writeError), queue->size() - written);
                break;
            }
            end += static_cast<off_t>(message.size() + 1);
            ++written;
        }
    }
    queue->erase(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(written));
    log->info("OFFLINE MODE ->finish writing Transaction : %u in file %s",
              static_cast<unsigned>(written), path.c_str());
}
