// The table of settings: rows that the readers, the banner and the command
// line can rely on, and the README's table of settings, which must say what
// the rows say.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/AgentConstants.h"
#include "settings/SettingsTable.h"
#include "support/TestSupport.h"

namespace {

std::string withoutMarkup(std::string text) {
    for (const char* mark : {"**", "`"})
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.erase(at, std::string(mark).size());
    return text;
}

std::string trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(' ');
    const size_t end = text.find_last_not_of(' ');
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// The rows of the README's settings table, by key: option, type, default,
// meaning, without their markup.
std::map<std::string, std::vector<std::string>> readmeRows(const std::string& readme) {
    std::map<std::string, std::vector<std::string>> rows;
    const size_t section = readme.find("### Settings reference");
    std::istringstream lines(readme.substr(section == std::string::npos ? readme.size() : section));
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (line.compare(0, 3, "| `") != 0) {
            if (inTable) break;
            continue;
        }
        inTable = true;
        std::vector<std::string> cells;
        for (size_t start = 1, bar; (bar = line.find(" |", start)) != std::string::npos; start = bar + 2)
            cells.push_back(withoutMarkup(trimmed(line.substr(start, bar - start))));
        EXPECT_EQ(5u, cells.size()) << line;
        if (cells.size() != 5) continue;
        EXPECT_EQ(0u, rows.count(cells[0])) << "twice in the README: " << cells[0];
        rows[cells[0]] = {cells[1], cells[2], cells[3], cells[4]};
    }
    return rows;
}

// How the README writes a setting's type and default.
std::string documentedType(const Setting& setting) {
    switch (setting.type()) {
        case SettingType::Integer: return "integer";
        case SettingType::Text: return "string";
        case SettingType::Flag: break;
    }
    return "integer (option: true/t/1)";
}

std::string documentedDefault(const Setting& setting) {
    if (setting.type() != SettingType::Text) return std::to_string(setting.fallback.number);
    // The collector host is chosen when the agent is built.
    if (setting.fallback.text == agent::DEFAULT_COLLECTOR_HOST) return "build setting KELVO_DEFAULT_COLLECTOR_HOST";
    return "\"" + setting.fallback.text + "\"";
}

}  // namespace

TEST(SettingsTable, ReadmeTableSaysWhatTheRowsSay) {
    const std::string readme = kelvo_test::readFile(std::string(KELVO_SOURCE_DIR) + "/README.md");
    std::map<std::string, std::vector<std::string>> documented = readmeRows(readme);
    ASSERT_FALSE(documented.empty()) << "no settings table found in README.md";

    for (const Setting& setting : SettingsTable::all()) {
        SCOPED_TRACE(setting.key);
        if (setting.option != nullptr) {
            EXPECT_NE(std::string::npos, readme.find(std::string("`") + setting.option + "`"));
        }
        if (!setting.inFile()) {
            // Only chooses the file; the README tells of it beside the table.
            EXPECT_EQ(0u, documented.count(setting.key));
            continue;
        }
        const auto row = documented.find(setting.key);
        ASSERT_NE(documented.end(), row) << "missing from the README's table";
        const std::vector<std::string>& cells = row->second;
        EXPECT_EQ(setting.fileOnly() ? "—" : setting.option, cells[0]);
        EXPECT_EQ(documentedType(setting), cells[1]);
        // The default may be followed by a remark: "268435456 (256 MiB)", "1; 0 when...".
        const std::string value = documentedDefault(setting);
        EXPECT_EQ(value, cells[2].substr(0, value.size())) << cells[2];
        EXPECT_TRUE(cells[2].size() == value.size() || cells[2].compare(value.size(), 2, " (") == 0 ||
                    cells[2][value.size()] == ';')
            << cells[2];
        EXPECT_EQ(setting.meaning, cells[3].substr(0, std::string(setting.meaning).size()));
        documented.erase(row);
    }
    for (const auto& left : documented)
        ADD_FAILURE() << "the README's table has a setting the agent lacks: " << left.first;
}

// What the readers, the banner and the option parsing take for granted of
// every row.
TEST(SettingsTable, RowsKeepTheTableConsistent) {
    std::set<int> properties;
    std::set<int> bannerLines;
    for (const Setting& setting : SettingsTable::all()) {
        SCOPED_TRACE(setting.key);
        // A default that broke its own rule would be refused in its turn.
        EXPECT_TRUE(setting.rule.allows(setting.type(), setting.fallback));
        if (setting.type() == SettingType::Integer && !setting.rule.broken.empty()) {
            // The field must hold every value the rule lets through.
            const SettingValue largest(setting.rule.maximum);
            Configuration configuration;
            setting.field.set(configuration, largest);
            EXPECT_EQ(setting.rule.maximum, setting.field.get(configuration).number);
        }
        if (setting.fix == SettingFix::Minimum) {
            EXPECT_FALSE(setting.rule.belowMinimum.empty());
        }
        if (setting.fix != SettingFix::Keep) {
            EXPECT_FALSE(setting.rule.broken.empty());
        }
        if (setting.log.kind == SettingLog::Banner) {
            EXPECT_TRUE(bannerLines.insert(setting.log.bannerLine).second) << setting.log.bannerLine;
            const std::string format = setting.log.format;
            const std::string conversion = setting.type() == SettingType::Text ? "%s" : "%i";
            EXPECT_EQ(1u, kelvo_test::countOccurrences(format, "%"));
            EXPECT_NE(std::string::npos, format.find(conversion));
        }
        if (setting.fileOnly()) {
            EXPECT_EQ(kNoProperty, setting.property);
            continue;
        }
        EXPECT_TRUE(properties.insert(setting.property).second) << setting.property;
        // An argument must match at most one option.
        for (const Setting& other : SettingsTable::all()) {
            if (&other == &setting || other.option == nullptr) continue;
            EXPECT_NE(0, std::string(other.option).compare(0, std::string(setting.option).size(), setting.option))
                << other.option;
        }
    }
    EXPECT_EQ(static_cast<size_t>(kConfigPropertyCount), properties.size());
    EXPECT_EQ(0, *properties.begin());
    EXPECT_EQ(std::set<int>({4, 5, 6, 7, 8, 9, 10, 11}), bannerLines);
}
