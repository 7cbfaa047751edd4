// Checks the installed sample logger.properties against the log4cpp the
// agent links.
//
//   kelvo_check_logger_properties file PROPERTIES DIR
//     Configures log4cpp from PROPERTIES with /var/log/kelvo/ replaced by
//     DIR/, then logs through the agent's category "kelvo-agent" one INFO and
//     one DEBUG line and closes the log. The shell test reads DIR/ after it.
//   kelvo_check_logger_properties console PROPERTIES DIR
//     Same with the commented console variant switched on: the active
//     category line commented out, the "#log4cpp." lines uncommented. The
//     INFO line goes to the console.
// Prints what it found about the appender and exits 0, or prints the problem
// and exits 1.
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <log4cpp/RollingFileAppender.hh>

namespace {

const char* const kCategory = "kelvo-agent";
const char* const kLogFolder = "/var/log/kelvo/";

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The console variant as the file tells an administrator to make it: the
// active category line commented out, the commented log4cpp lines not.
std::string consoleVariant(const std::string& text) {
    const std::regex commented("^#(log4cpp\\..*)$");
    const std::string activeCategory = std::string("log4cpp.category.") + kCategory + "=";
    std::istringstream lines(text);
    std::string line, out;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (line.compare(0, activeCategory.size(), activeCategory) == 0) continue;
        if (std::regex_match(line, match, commented))
            out += match[1].str() + "\n";
        else
            out += line + "\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[1]) != "file" && std::string(argv[1]) != "console")) {
        std::cerr << "usage: " << argv[0] << " file|console PROPERTIES DIR\n";
        return 2;
    }
    const bool console = std::string(argv[1]) == "console";
    const std::string dir = argv[3];
    std::string text = readAll(argv[2]);
    if (text.empty()) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 2;
    }
    if (text.find(kLogFolder) == std::string::npos) {
        std::cout << "logger.properties does not log under " << kLogFolder << "\n";
        return 1;
    }
    text = replaceAll(text, kLogFolder, dir + "/");
    if (console) text = consoleVariant(text);
    const std::string rewritten = dir + "/logger.properties";
    std::ofstream(rewritten) << text;

    try {
        log4cpp::PropertyConfigurator::configure(rewritten);
    } catch (const log4cpp::ConfigureFailure& e) {
        std::cout << "log4cpp rejects the " << (console ? "console variant" : "file")
                  << ": " << e.what() << "\n";
        return 1;
    }
    log4cpp::Category& category = log4cpp::Category::getInstance(kCategory);
    if (category.getPriority() != log4cpp::Priority::INFO) {
        std::cout << kCategory << " is not at INFO\n";
        return 1;
    }
    if (!console) {
        auto* rolling = dynamic_cast<log4cpp::RollingFileAppender*>(category.getAppender("file"));
        if (rolling == nullptr) {
            std::cout << kCategory << " has no RollingFileAppender named file\n";
            return 1;
        }
        std::cout << "rolling at " << rolling->getMaxFileSize() << " bytes, keeping "
                  << rolling->getMaxBackupIndex() << " files\n";
    }
    category.info("packaging check: an INFO line");
    category.debug("packaging check: a DEBUG line");
    log4cpp::Category::shutdown();
    return 0;
}
