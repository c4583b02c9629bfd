/*
 * Front end of the INI engine. Loading reads a string, a stream or a file through read_document
 * and can validate the result against a schema. Saving writes a config, a schema, or a config
 * annotated by its schema. File saves build the whole text first and hand it to save_text, which
 * returns an errno value rather than throwing, so a caller can tell a symbolic link (ELOOP) from
 * other failures.
 */
#include "config/parser.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "LibMisc/ReplaceFile.h"

#include "config/document_reader.h"
#include "config/exception.h"

namespace inicpp {

namespace {

// Readable by the service's group only, like every file it creates.
constexpr mode_t new_file_mode = 0640;

template <typename... Args>
void save_to_file(const std::string& path, const Args&... args)
{
    std::ostringstream text;
    parser::save(args..., text);
    parser::save_text(path, text.str());
}

} // namespace

config parser::load(const std::string& text)
{
    std::istringstream in(text);
    return load(in);
}

config parser::load(const std::string& text, schema& schm, schema_mode mode)
{
    std::istringstream in(text);
    return load(in, schm, mode);
}

config parser::load(std::istream& in) { return read_document(in); }

config parser::load(std::istream& in, schema& schm, schema_mode mode)
{
    config doc = read_document(in);
    schm.validate_config(doc, mode);
    return doc;
}

config parser::load_file(const std::string& path)
{
    std::ifstream file(path);
    // Checked before parsing, because a stream that failed to open would otherwise read as an
    // empty document.
    if (!file)
        throw parser_exception("File reading error");
    return load(file);
}

config parser::load_file(const std::string& path, schema& schm, schema_mode mode)
{
    config doc = load_file(path);
    schm.validate_config(doc, mode);
    return doc;
}

void parser::save(const config& doc, std::ostream& out) { out << doc; }

void parser::save(const config& doc, const std::string& path) { save_to_file(path, doc); }

void parser::save(const config& doc, const schema& schm, std::ostream& out)
{
    // A section the schema does not know is written as read. A known section gets its schema's
    // comments and header, then each option with its own comments where the schema knows it, then
    // every schema option the file lacks.
    for (const auto& sect : doc) {
        if (!schm.contains(sect->get_name())) {
            out << *sect;
            continue;
        }
        const section_schema& sect_schema = schm[sect->get_name()];
        sect_schema.write_additional_info(out);
        sect_schema.write_section_name(out);
        for (const auto& opt : *sect) {
            if (sect_schema.contains(opt->get_name()))
                sect_schema[opt->get_name()].write_additional_info(out);
            out << *opt;
        }
        for (const auto& opt_schema : sect_schema)
            if (!sect->contains(opt_schema->get_name()))
                out << *opt_schema;
    }
}

void parser::save(const config& doc, const schema& schm, const std::string& path) { save_to_file(path, doc, schm); }

void parser::save(const schema& schm, std::ostream& out) { out << schm; }

void parser::save(const schema& schm, const std::string& path) { save_to_file(path, schm); }

int parser::save_text(const std::string& path, const std::string& text)
{
    mode_t mode = new_file_mode;
    struct stat info {};
    // lstat rather than stat, so a link itself is seen. When the path does not exist yet, the new
    // file gets 0640.
    if (lstat(path.c_str(), &info) == 0) {
        // Replacing the link would cut it off from the file it names.
        if (S_ISLNK(info.st_mode))
            return ELOOP;
        // An existing regular file keeps its permission bits, so a rewrite does not change access
        // set by hand.
        if (S_ISREG(info.st_mode))
            mode = info.st_mode & 07777;
    }
    // Synced: a power cut must not leave an empty configuration, which the
    // next start would replace by the defaults.
    if (kiv_proxy::replaceFile(path, text, mode, kiv_proxy::Sync::ToDisk))
        return 0;
    // EIO stands in when replaceFile failed but left errno at 0, so a failure never returns 0.
    return errno != 0 ? errno : EIO;
}

} // namespace inicpp
