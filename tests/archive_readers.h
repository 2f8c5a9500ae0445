// What the readers written apart from the tool make of an archive create
// wrote: the tree as libzip reads it, and every reader at hand (Python's
// zipfile, unzip, bsdtar, 7-Zip) extracting it or reading every entry,
// against a tree on disk; and a tree of every kind of entry. For every
// test program that runs create.
#ifndef MOLVANE_TESTS_ARCHIVE_READERS_H
#define MOLVANE_TESTS_ARCHIVE_READERS_H

#include "archive_tool_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace test_support {

inline bool installed(const std::string &program)
{
    const std::string command = "command -v " + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The tree as a listing: one line per entry, sorted by name, with its kind,
// execute bit, link target or contents' length and a hash of them.
inline void describe_tree(const std::string &root, const std::string &prefix, std::ostringstream &out)
{
    std::vector<std::string> names = listing(root + "/" + prefix);
    for (const std::string &name : names) {
        const std::string relative = prefix + name;
        std::string path = root;
        path += "/" + relative;
        struct stat status {};
        lstat(path.c_str(), &status);
        if (S_ISDIR(status.st_mode)) {
            out << "d " << relative << "\n";
            describe_tree(root, relative + "/", out);
        } else if (S_ISLNK(status.st_mode)) {
            std::string target(4096, '\0');
            target.resize(static_cast<std::size_t>(readlink(path.c_str(), target.data(), target.size())));
            out << "l " << relative << " -> " << target << "\n";
        } else {
            const std::string data = read_file(path);
            out << "f " << relative << ((status.st_mode & 0111) != 0 ? " x " : " - ") << data.size() << " "
                << std::hash<std::string>{}(data) << "\n";
        }
    }
}

// The tree both programs' reproducibility cases make: text, an executable, links, an
// empty directory, a file in pieces, names in UTF-8.
inline const std::string mixed_tree =
    "mkdir -p tree/bin tree/lib/empty tree/share && echo '#!/bin/sh' >tree/bin/run && chmod 755 tree/bin/run && "
    "seq 1 200000 >tree/share/numbers && yes 'a line of text' | head -c 9000000 >tree/lib/big && "
    "ln -s numbers tree/share/link && printf u >\"tree/share/$(printf '\\303\\274')\" && "
    "printf ab >tree/share/tiny";

inline std::string sorted_lines(const std::string &text)
{
    std::vector<std::string> lines = split_records(text, '\n');
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &line : lines) {
        out += line + "\n";
    }
    return out;
}

// Names one a line, sorted, without a directory's "/" at the end.
inline std::string names_without_slashes(const std::string &names)
{
    std::istringstream lines(names);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        all.push_back(!line.empty() && line.back() == '/' ? line.substr(0, line.size() - 1) : line);
    }
    std::sort(all.begin(), all.end());
    std::string joined;
    for (const std::string &name : all) {
        joined += name + "\n";
    }
    return joined;
}

inline std::string tree_of(const std::string &root)
{
    std::ostringstream out;
    describe_tree(root, "", out);
    return out.str();
}

// The tree as libzip reads the archive: the same listing, from the entries.
inline std::string tree_in_libzip(const std::string &archive_path, std::string &names)
{
    int error = 0;
    zip_t *archive = zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        return "libzip cannot open it: error " + std::to_string(error);
    }
    std::ostringstream out;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        const auto entry = static_cast<zip_uint64_t>(index);
        const std::string name = zip_get_name(archive, entry, ZIP_FL_ENC_RAW);
        names += name + "\n";
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, entry, 0, &system, &attributes);
        const mode_t mode = attributes >> 16U;
        std::string data;
        // Gigabytes are not read into memory: their CRC is the readers' to
        // check (readers_disagree).
        zip_stat_t stat{};
        if (zip_stat_index(archive, entry, 0, &stat) == 0 && stat.size > (std::uint64_t{64} << 20U)) {
            out << "f " << name << " " << stat.size << " (not read)\n";
            continue;
        }
        zip_file_t *file = zip_fopen_index(archive, entry, 0);
        char buffer[65536];
        zip_int64_t got = 0;
        while (file != nullptr && (got = zip_fread(file, buffer, sizeof buffer)) > 0) {
            data.append(buffer, static_cast<std::size_t>(got));
        }
        if (file == nullptr || got < 0) {
            out << "cannot read " << name << "\n";
        }
        if (file != nullptr) {
            zip_fclose(file);
        }
        if (S_ISDIR(mode)) {
            out << "d " << name.substr(0, name.size() - 1) << "\n";
        } else if (S_ISLNK(mode)) {
            out << "l " << name << " -> " << data << "\n";
        } else {
            out << "f " << name << ((mode & 0111) != 0 ? " x " : " - ") << data.size() << " "
                << std::hash<std::string>{}(data) << "\n";
        }
    }
    zip_close(archive);
    return out.str();
}

// Each reader, as a command that extracts ARCHIVE into OUT (both quoted),
// and one that reads every entry's data, checking its CRC, and then lists
// the names, one a line.
struct Reader {
    std::string name;
    std::string program;
    std::string extract;
    std::string list;
};

inline const std::vector<Reader> &readers()
{
    static const std::vector<Reader> all = {
        {"python", "python3", "python3 " ZIP_EXTRACT " \"$ARCHIVE\" \"$OUT\"",
         "python3 " ZIP_EXTRACT " --list \"$ARCHIVE\""},
        {"unzip", "unzip", "unzip -qq -o \"$ARCHIVE\" -d \"$OUT\"",
         "unzip -tqq \"$ARCHIVE\" && unzip -Z1 \"$ARCHIVE\""},
        {"bsdtar", "bsdtar", "bsdtar -xf \"$ARCHIVE\" -C \"$OUT\"",
         "bsdtar -xOf \"$ARCHIVE\" >/dev/null && bsdtar -tf \"$ARCHIVE\""},
        {"7z", "7z", "7z x -y -bd \"-o$OUT\" \"$ARCHIVE\" >/dev/null",
         "7z t -bd \"$ARCHIVE\" >/dev/null && 7z l -slt -bd \"$ARCHIVE\" | sed -n '/^----------$/,$s/^Path = //p'"},
    };
    return all;
}

// A table row's test name: its description up to the first ",", ":" or
// "(", in letters and digits, and its index.
template <typename Row> std::string row_name(const testing::TestParamInfo<Row> &info)
{
    std::string name;
    for (const char byte : info.param.name.substr(0, info.param.name.find_first_of(",:("))) {
        if (std::isalnum(static_cast<unsigned char>(byte)) != 0) {
            name += byte;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name + "_" + std::to_string(info.index);
}

class ArchiveReading : public ArchiveTool {
protected:
    // Every reader's view of the archive against the tree; empty where all
    // agree. Where `listed`, each reader reads every entry and lists them,
    // to be compared with what libzip reads, instead of extracting them.
    std::string readers_disagree(const std::string &archive, const std::string &tree, const std::string &skip,
                                 bool huge, bool listed = false) const
    {
        std::string problems;
        if (huge && !installed("unzip")) {
            std::cout << "note: unzip is not installed; the gigabytes were not read back\n";
            return problems;
        }
        if (huge) {
            // Gigabytes to inflate: the quickest reader checks every CRC, and
            // lists the entries' sizes.
            // Where `listed`, only the directory and the end records: the
            // bytes are create's own read-back's, and the other huge row's.
            const Outcome tested =
                shell((listed ? "" : "unzip -tqq '" + archive + "' && ") + "unzip -Zl '" + archive + "'");
            const Outcome sizes = shell("find '" + tree + "' -type f -size +1G -printf '%s\\n'");
            for (const std::string &size : split_records(sizes.out, '\n')) {
                if (!tested.exited_with(0) || tested.out.find(" " + size + " ") == std::string::npos) {
                    problems += "the readers differ on a file of " + size + " bytes: " + tested.describe();
                }
            }
            return problems;
        }
        std::string names;
        const std::string expected = sorted_lines(tree_of(tree));
        if (sorted_lines(tree_in_libzip(archive, names)) != expected) {
            problems += "libzip reads another tree\n";
        }
        const std::string names_listed = names_without_slashes(names);
        for (const Reader &reader : readers()) {
            if (!installed(reader.program)) {
                std::cout << "note: " << reader.program << " is not installed; skipped as a reader\n";
                continue;
            }
            if (listed) {
                const Outcome read = shell(reader.list, {"ARCHIVE=" + archive, "LC_ALL=C.UTF-8"});
                if (!read.exited_with(0)) {
                    problems += reader.name + " fails: " + read.describe() + "\n";
                } else if (names_without_slashes(read.out) != names_listed) {
                    problems += reader.name + " lists other entries\n";
                }
                continue;
            }
            const std::string out = dir / ("out-" + reader.name);
            make_directories(out);
            // A UTF-8 locale, where unzip and bsdtar can make the names they
            // read (C.UTF-8 is built into the C library).
            const Outcome extracted = shell(reader.extract, {"ARCHIVE=" + archive, "OUT=" + out, "LC_ALL=C.UTF-8"});
            if (!extracted.exited_with(0)) {
                problems += reader.name + " fails: " + extracted.describe() + "\n";
            } else if (skip.rfind(reader.name + ":", 0) != 0 && sorted_lines(tree_of(out)) != expected) {
                problems += reader.name + " extracts another tree:\n" + tree_of(out) + "instead of\n" + expected;
            }
        }
        return problems;
    }
};

}  // namespace test_support

#endif
