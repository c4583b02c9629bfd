/*
 * Writes a StatusSnapshot as indented JSON and reads it back. statusJson writes the service's own
 * members, then one object per section in kSections. Each section object holds its state members
 * from addStateOf, followed by the kCountedFigures rows whose section matches. statusFromJson
 * parses the text, then fills a default snapshot through Reader. A member that is missing or of
 * the wrong kind leaves its field unchanged, and only "version" is required. Histogram counts are
 * taken only when the sender's bucket bounds match the local ones.
 */
#include "control/StatusJson.h"

#include <algorithm>
#include <cstring>

#include "LibMisc/json.h"

namespace kiv_proxy {

namespace {

// The parts in the order they are written; each holds its counted figures.
constexpr const char* kSections[] = {"line", "cashier", "host_connections", "local_tunnel", "relay",
                                     "name_resolution", "file_transfer"};

std::string number(int64_t value) { return std::to_string(value); }
std::string number(uint64_t value) { return std::to_string(value); }
// An absent value is written as null; Reader then finds no integer and leaves the optional empty,
// so the round trip keeps it absent.
std::string optionalNumber(const std::optional<int64_t>& value) { return value ? number(*value) : "null"; }
std::string boolean(bool value) { return value ? "true" : "false"; }

template <typename T, size_t N>
std::string numbers(const std::array<T, N>& values)
{
    std::string text;
    for (const T value : values)
        text += (text.empty() ? "" : ", ") + number(value);
    return "[" + text + "]";
}

// Members of one object, written as they come.
class ObjectText {
public:
    // Members are indented two spaces deeper than the braces. At depth 1 a member starts at four
    // spaces and the closing brace at two. A nested object's "{" lands on its key's line.
    explicit ObjectText(int depth) : _indent(static_cast<size_t>(depth) * 2, ' ') {}
    void add(const char* key, const std::string& value)
    {
        _text += (_text.empty() ? "" : ",\n") + _indent + "  " + json::quoted(key) + ": " + value;
    }
    std::string close() const { return "{\n" + _text + "\n" + _indent + "}"; }

private:
    const std::string _indent;
    std::string _text;
};

// The members of `section` that are no counted figure.
void addStateOf(const std::string& section, const StatusSnapshot& snapshot, ObjectText& object)
{
    // Only line, cashier and host_connections have state members. The other sections hold counted
    // figures alone.
    if (section == "line") {
        object.add("connected", boolean(snapshot.terminalConnected));
        object.add("device", json::quoted(snapshot.device));
        object.add("configured_device", json::quoted(snapshot.configuredDevice));
        object.add("protocol", json::quoted(snapshot.protocol));
        object.add("open_since", optionalNumber(snapshot.lineOpenSince));
        object.add("seconds_since_last_byte", optionalNumber(snapshot.secondsSinceTerminalByte));
    } else if (section == "cashier") {
        object.add("operation_in_process", boolean(snapshot.operationSince.has_value()));
        object.add("operation_since", optionalNumber(snapshot.operationSince));
        // counts[i]: operations of more than bounds_ms[i-1] and at most bounds_ms[i]; the last, beyond them all.
        ObjectText durations(2);
        durations.add("bounds_ms", numbers(kOperationBoundsMs));
        durations.add("counts", numbers(snapshot.operationDurations.counts));
        durations.add("sum_ms", number(snapshot.operationDurations.sumMs));
        object.add("operation_durations", durations.close());
    } else if (section == "host_connections") {
        // Derived from the two host connection counters. statusFromJson does not read it back,
        // because the reader recomputes it from those counters.
        object.add("open", number(snapshot.hostConnectionsOpen()));
    }
}

// Reads members of a parsed object; one that is missing or of another
// kind leaves its value as it was.
class Reader {
public:
    explicit Reader(json::JSON& object) : _object(object) {}

    bool has(const char* key) const { return _object.hasMember(key); }
    // The member object `key`, or an empty one.
    Reader object(const char* key) { return Reader(has(key) ? _object[key] : _none); }

    template <typename T>
    void integer(const char* key, T& out)
    {
        if (const json::JSON* value = _member(key, json::JSON::IntegerValue))
            out = static_cast<T>(value->integerValue());
    }
    void integer(const char* key, std::optional<int64_t>& out)
    {
        if (const json::JSON* value = _member(key, json::JSON::IntegerValue))
            out = value->integerValue();
    }
    // An array of as many integers, or nothing.
    template <size_t N>
    void integers(const char* key, std::array<uint64_t, N>& out)
    {
        // All or nothing: a wrong length, or any element that is not a non-negative integer,
        // leaves out untouched. That is why elements are gathered in read first.
        const json::JSON* value = _member(key, json::JSON::ArrayValue);
        if (!value || value->size() != N)
            return;
        std::array<uint64_t, N> read{};
        for (size_t i = 0; i < N; ++i) {
            const json::JSON& element = value->at(i);
            if (element.kind() != json::JSON::IntegerValue || element.integerValue() < 0)
                return;
            read[i] = static_cast<uint64_t>(element.integerValue());
        }
        out = read;
    }
    void text(const char* key, std::string& out)
    {
        if (const json::JSON* value = _member(key, json::JSON::StringValue))
            out = value->stringValue();
    }
    void flag(const char* key, bool& out)
    {
        if (const json::JSON* value = _member(key, json::JSON::BoolValue))
            out = value->boolValue();
    }

private:
    const json::JSON* _member(const char* key, json::JSON::ValueKind kind)
    {
        // has() is checked first, so operator[] is only used on a member that exists.
        return has(key) && _object[key].kind() == kind ? &_object[key] : nullptr;
    }

    json::JSON& _object;
    json::JSON _none;
};

} // namespace

std::string statusJson(const StatusSnapshot& snapshot)
{
    ObjectText root(0);
    root.add("version", json::quoted(snapshot.version));
    root.add("uptime_seconds", number(snapshot.uptimeSeconds));
    root.add("config_dir", json::quoted(snapshot.configDir));
    root.add("logs_dir", json::quoted(snapshot.logsDir));
    root.add("state_dir", json::quoted(snapshot.stateDir));
    for (const char* section : kSections) {
        ObjectText object(1);
        addStateOf(section, snapshot, object);
        for (const CountedFigure& figure : kCountedFigures)
            if (std::strcmp(figure.section, section) == 0)
                object.add(figure.key, number(snapshot[figure.what]));
        root.add(section, object.close());
    }
    return root.close() + "\n";
}

std::optional<StatusSnapshot> statusFromJson(const std::string& text)
{
    json::JSON parsed = json::JSON::Load(text);
    Reader root(parsed);
    // The only check that the text is a status answer: "{}" or an unparsable text gives nullopt,
    // while {"version":"x"} gives a snapshot with every other field at its default.
    if (!root.has("version"))
        return std::nullopt;
    StatusSnapshot snapshot;
    root.text("version", snapshot.version);
    root.integer("uptime_seconds", snapshot.uptimeSeconds);
    root.text("config_dir", snapshot.configDir);
    root.text("logs_dir", snapshot.logsDir);
    root.text("state_dir", snapshot.stateDir);
    Reader line = root.object("line");
    line.flag("connected", snapshot.terminalConnected);
    line.text("device", snapshot.device);
    line.text("configured_device", snapshot.configuredDevice);
    line.text("protocol", snapshot.protocol);
    line.integer("open_since", snapshot.lineOpenSince);
    line.integer("seconds_since_last_byte", snapshot.secondsSinceTerminalByte);
    Reader cashier = root.object("cashier");
    cashier.integer("operation_since", snapshot.operationSince);
    // Counts into other buckets (a service of another version) are left out.
    Reader durations = cashier.object("operation_durations");
    // bounds starts at zeros and keeps them if bounds_ms is missing or malformed. The comparison
    // then fails against the local bounds, and the counts and sum are skipped.
    std::array<uint64_t, kOperationBoundsMs.size()> bounds{};
    durations.integers("bounds_ms", bounds);
    if (std::equal(bounds.begin(), bounds.end(), kOperationBoundsMs.begin(),
                   [](uint64_t read, int64_t ours) { return read == static_cast<uint64_t>(ours); })) {
        durations.integers("counts", snapshot.operationDurations.counts);
        durations.integer("sum_ms", snapshot.operationDurations.sumMs);
    }
    // Each figure is looked up in its own section object; a missing section or key leaves that
    // count unchanged.
    for (const CountedFigure& figure : kCountedFigures)
        root.object(figure.section).integer(figure.key, snapshot[figure.what]);
    return snapshot;
}

} // namespace kiv_proxy
