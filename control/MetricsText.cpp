/*
 * Renders a StatusSnapshot as Prometheus text exposition. Exposition collects the text: family
 * writes a metric's HELP and TYPE lines, and sample writes one value line under it. metricsText
 * writes the fixed gauges and the duration histogram in a set order, then addCounters appends the
 * counter families taken from the kCountedFigures table. Label values pass through labelValue, so
 * device, protocol and version strings cannot break a sample line.
 */
#include "control/MetricsText.h"

#include <cstring>
#include <fmt/format.h>

namespace kiv_proxy {

namespace {

// A label value with the escapes of the exposition format.
std::string labelValue(const std::string& text)
{
    // Escapes in a single pass, so nothing is escaped twice: a device named a"b\c comes out as
    // a\"b\\c, and a newline becomes the two characters \n.
    std::string escaped;
    for (const char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// Milliseconds as seconds, in the shortest form that reads back the same: 0.5, 1, 1234.567.
std::string seconds(double milliseconds) { return fmt::format("{}", milliseconds / 1000); }

// Collects the exposition text as it is written. A family's HELP and TYPE lines must be written
// before its samples; nothing checks for a family written twice.
class Exposition {
public:
    void family(const char* name, const char* type, const char* help)
    {
        _text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void sample(const std::string& name, const std::string& labels, const std::string& value)
    {
        // Without labels the line is "name value"; with labels it is, for example, name{le="0.5"}
        // 3.
        _text += name + (labels.empty() ? std::string() : "{" + labels + "}") + " " + value + "\n";
    }
    void gauge(const char* name, const char* help, int64_t value)
    {
        family(name, "gauge", help);
        sample(name, "", std::to_string(value));
    }
    // A gauge whose sample is left out while it has no value.
    void gauge(const char* name, const char* help, const std::optional<int64_t>& value)
    {
        // HELP and TYPE are written even when there is no value, so the family is always listed
        // and only its sample line comes and goes.
        family(name, "gauge", help);
        if (value)
            sample(name, "", std::to_string(*value));
    }
    // Cumulative buckets, each with its bound in seconds, then +Inf, the sum and the count.
    void histogram(const char* name, const char* help, const OperationDurations& durations)
    {
        family(name, "histogram", help);
        const std::string base(name);
        // Buckets are cumulative: with counts {2, 3, 1} and bounds {100, 500} ms, the samples are
        // le="0.1" 2, le="0.5" 5, le="+Inf" 6. Any bucket past the bounds is labelled +Inf.
        uint64_t below = 0;
        for (size_t i = 0; i < kOperationBuckets; ++i) {
            below += durations.counts[i];
            const std::string bound = i < kOperationBoundsMs.size() ? seconds(kOperationBoundsMs[i]) : "+Inf";
            sample(base + "_bucket", "le=\"" + bound + "\"", std::to_string(below));
        }
        sample(base + "_sum", "", seconds(durations.sumMs));
        // _count reuses the running total, which equals the +Inf bucket: 6 in that example.
        sample(base + "_count", "", std::to_string(below));
    }
    const std::string& text() const { return _text; }

private:
    std::string _text;
};

// Rows that share a metric name form one family with different labels. Row i writes the family
// only if no earlier row had its name, and then writes every later row with that name. Rows A{x},
// B, A{y} give family A with A{x} and A{y}, then family B.
void addCounters(const StatusSnapshot& snapshot, Exposition& out)
{
    for (size_t i = 0; i < kCountedFigures.size(); ++i) {
        const CountedFigure& first = kCountedFigures[i];
        bool seen = false;
        for (size_t j = 0; j < i && !seen; ++j)
            seen = std::strcmp(kCountedFigures[j].metric, first.metric) == 0;
        if (seen)
            continue;
        // A family's samples stand together, whatever the order of the rows.
        out.family(first.metric, "counter", first.help);
        for (size_t j = i; j < kCountedFigures.size(); ++j)
            if (std::strcmp(kCountedFigures[j].metric, first.metric) == 0)
                out.sample(first.metric, kCountedFigures[j].label, std::to_string(snapshot[kCountedFigures[j].what]));
    }
}

} // namespace

std::string metricsText(const StatusSnapshot& snapshot)
{
    Exposition out;
    out.family("kiv_proxy_info", "gauge", "The service's version.");
    // The version is carried in a label; the value is always 1.
    out.sample("kiv_proxy_info", "version=\"" + labelValue(snapshot.version) + "\"", "1");
    out.gauge("kiv_proxy_uptime_seconds", "Seconds since the service started.", snapshot.uptimeSeconds);
    out.gauge("kiv_proxy_terminal_connected", "1 while the terminal's device is open and read, else 0.",
              snapshot.terminalConnected ? 1 : 0);
    out.family("kiv_proxy_line_info", "gauge", "The open device and the line protocol, while connected.");
    // While disconnected the family still has its HELP and TYPE lines but no sample, so an old
    // device label is not reported.
    if (snapshot.terminalConnected)
        out.sample("kiv_proxy_line_info",
                   "device=\"" + labelValue(snapshot.device) + "\",protocol=\"" + labelValue(snapshot.protocol) + "\"",
                   "1");
    out.gauge("kiv_proxy_line_open_since_seconds", "When the line opened, in seconds since the epoch.",
              snapshot.lineOpenSince);
    out.gauge("kiv_proxy_terminal_last_byte_age_seconds", "Seconds since the terminal's last byte.",
              snapshot.secondsSinceTerminalByte);
    out.gauge("kiv_proxy_cashier_operation_in_process", "1 while a POS operation is in process, else 0.",
              snapshot.operationSince ? 1 : 0);
    out.gauge("kiv_proxy_cashier_operation_since_seconds",
              "When the operation in process began, in seconds since the epoch.", snapshot.operationSince);
    out.histogram("kiv_proxy_cashier_operation_duration_seconds",
                  "Seconds each POS operation took, from taken up to its end.", snapshot.operationDurations);
    // hostConnectionsOpen is unsigned and never negative, because it floors at zero; this cast
    // only fits it to the gauge's int64_t.
    out.gauge("kiv_proxy_host_connections_open", "Connections to processing hosts open now.",
              static_cast<int64_t>(snapshot.hostConnectionsOpen()));
    addCounters(snapshot, out);
    return out.text();
}

} // namespace kiv_proxy
