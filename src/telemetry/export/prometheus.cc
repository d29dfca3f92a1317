/*
 * Renders a metrics collection as a Prometheus scrape body. Registry::Serve picks the format from
 * the Accept header, gathers the extra samples from each collector, collects the meter provider
 * and hands both to Write. Write emits the extra samples, then the target_info series, then every
 * instrument through WriteMetric, and closes OpenMetrics output with "# EOF". Instrument names
 * pass through SanitizeMetric and UnitSuffix via MetricName, label names through SanitizeLabel and
 * ToLabels, and every label value through EscapeLabelValue. The process and runtime collectors
 * read /proc on each call and leave out the stat samples when too few fields are found.
 */
#include "telemetry/export/prometheus.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "json/text.h"
#include "telemetry/config.h"

namespace gw::telemetry::prometheus {
namespace {

// Appends the parts in order (rather than an operator+ chain, which g++ 12
// at -O3 mistakes for overlapping copies).
void Cat(std::string& out, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) out.append(p);
}

// Letters, digits and underscore are allowed everywhere; the colon only when `colon` is set, which
// SanitizeMetric does and SanitizeLabel does not.
bool NameChar(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || (colon && c == ':');
}

// Replaces each disallowed byte with '_' one for one, so "http.server.duration" becomes
// "http_server_duration"; a leading digit gets an extra '_' in front, so "9lives" becomes
// "_9lives". Empty input gives an empty name.
std::string SanitizeMetric(std::string_view name) {
  std::string out;
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') out.push_back('_');
  for (char c : name) out.push_back(NameChar(c, true) ? c : '_');
  return out;
}

// The same mapping without the colon; a leading digit is prefixed with "key_" instead, so "2xx"
// becomes "key_2xx".
std::string SanitizeLabel(std::string_view name) {
  std::string out;
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') out.append("key_");
  for (char c : name) out.push_back(NameChar(c, false) ? c : '_');
  return out;
}

// UCUM units as the Prometheus suffix names them; units in braces
// (annotations such as "{token}") get no suffix.
std::string UnitSuffix(std::string_view unit, sdk::InstrumentKind kind) {
  static const std::map<std::string_view, std::string_view> kUnits = {
      {"d", "days"},          {"h", "hours"},         {"min", "minutes"},    {"s", "seconds"},
      {"ms", "milliseconds"}, {"us", "microseconds"}, {"ns", "nanoseconds"}, {"By", "bytes"},
      {"KiBy", "kibibytes"},  {"MiBy", "mebibytes"},  {"GiBy", "gibibytes"}, {"KBy", "kilobytes"},
      {"MBy", "megabytes"},   {"GBy", "gigabytes"},   {"m", "meters"},       {"V", "volts"},
      {"A", "amperes"},       {"J", "joules"},        {"W", "watts"},        {"g", "grams"},
      {"Cel", "celsius"},     {"Hz", "hertz"},        {"%", "percent"}};
  // No unit and annotation-only units add nothing to the name.
  if (unit.empty() || unit.front() == '{') return "";
  // The dimensionless unit "1" becomes "ratio" except on counters, which get no suffix for it and
  // later receive "_total".
  if (unit == "1") return kind == sdk::InstrumentKind::kCounter ? "" : "ratio";
  // Maps one unit word: known UCUM units through the table, anything else sanitized as a metric
  // name, annotations to nothing.
  const auto word = [](std::string_view u) -> std::string {
    if (u.empty() || u.front() == '{') return "";
    const auto it = kUnits.find(u);
    return it != kUnits.end() ? std::string(it->second) : SanitizeMetric(u);
  };
  // Rate units split at the first slash: "By/s" gives "bytes" and "second", so "bytes_per_second";
  // "{request}/s" has an empty numerator and gives "per_second"; an annotation denominator leaves
  // only the numerator's word.
  if (const size_t slash = unit.find('/'); slash != std::string_view::npos) {
    const std::string num = word(unit.substr(0, slash));
    std::string_view denom = unit.substr(slash + 1);
    // Denominators use singular words, unlike the plural words in kUnits.
    static const std::map<std::string_view, std::string_view> kPer = {
        {"s", "second"}, {"m", "minute"}, {"h", "hour"}, {"d", "day"}};
    const auto it = kPer.find(denom);
    const std::string per = it != kPer.end() ? std::string(it->second) : word(denom);
    if (per.empty()) return num;
    return num.empty() ? "per_" + per : num + "_per_" + per;
  }
  return word(unit);
}

// Label values are recorded cut to 128 bytes, which can split a character,
// and may carry any bytes a client sent; a scraper rejects the whole
// exposition over one invalid UTF-8 value, so those bytes become U+FFFD.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  // Invalid bytes are replaced before escaping, so the escapes below never see a partial
  // character. Only backslash, double quote and newline are escaped.
  for (char c : json::ReplaceInvalidUTF8(v)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Help text escapes backslash and newline in both formats, but double quotes only in OpenMetrics;
// the text format 0.0.4 leaves them as they are.
std::string EscapeHelp(std::string_view v, Format format) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && format == Format::kOpenMetrics100) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string FormatValue(double v) {
  // NaN and the infinities get fixed spellings; finite values go to the configuration's float
  // formatter.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return config::FormatFloatV(v);
}

// OpenMetrics wants bucket boundaries as canonical floats ("1.0").
std::string FormatBound(double v, Format format) {
  std::string s = FormatValue(v);
  // Only text with no '.', no exponent 'e' and no 'I' or 'N' (as in +Inf and NaN) gets ".0", so a
  // bound written as "1" becomes "1.0" while "0.5" and "+Inf" stay as they are.
  if (format == Format::kOpenMetrics100 && s.find_first_of(".eIN") == std::string::npos) s += ".0";
  return s;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// Sanitized attribute names, sorted; names that collide after sanitizing
// keep their values joined with ";" in attribute order.
Labels ToLabels(const sdk::AttributeSet& attrs) {
  // The std::map keeps names sorted and merges collisions: attributes "tenant.id"="a" then
  // "tenant_id"="b", in that order, both map to tenant_id and give "a;b".
  std::map<std::string, std::string> byName;
  for (const auto& [k, v] : attrs) {
    std::string name = SanitizeLabel(k);
    auto [it, inserted] = byName.emplace(name, v);
    if (!inserted) it->second += ";" + v;
  }
  return Labels(byName.begin(), byName.end());
}

// `extra` is written last, after the attribute labels; a series with neither gets no braces at
// all.
void WriteLabels(std::string& out, const Labels& labels, const std::pair<std::string, std::string>* extra) {
  if (labels.empty() && extra == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    Cat(out, {k, "=\"", EscapeLabelValue(v), "\""});
  }
  if (extra != nullptr) {
    if (!first) out += ',';
    Cat(out, {extra->first, "=\"", EscapeLabelValue(extra->second), "\""});
  }
  out += '}';
}

void WriteHeader(std::string& out, std::string_view family, std::string_view help, std::string_view type,
                 Format format) {
  // An empty description omits the HELP line; the TYPE line is always written.
  if (!help.empty()) Cat(out, {"# HELP ", family, " ", EscapeHelp(help, format), "\n"});
  Cat(out, {"# TYPE ", family, " ", type, "\n"});
}

std::string NumberText(const sdk::Point& p) {
  // Integer points print exactly through std::to_string; otherwise the point is read as a double
  // and goes through FormatValue.
  if (const auto* i = std::get_if<int64_t>(&p.Value)) return std::to_string(*i);
  return FormatValue(std::get<double>(p.Value));
}

void WriteMetric(std::string& out, const sdk::MetricData& m, const std::string& scope, Format format) {
  // An instrument with no points writes nothing, not even its header.
  if (m.Points.empty()) return;
  const std::string name = MetricName(m);
  // Every instrument series carries otel_scope_name with the collection's scope; the extra samples
  // written by Write do not.
  const Labels scopeLabel = {{"otel_scope_name", scope}};
  switch (m.Kind) {
    case sdk::InstrumentKind::kCounter: {
      // OpenMetrics names the family without "_total"; its samples keep it.
      const std::string family = format == Format::kOpenMetrics100 ? name.substr(0, name.size() - 6) : name;
      WriteHeader(out, family, m.Description, "counter", format);
      for (const auto& p : m.Points) {
        Labels labels = ToLabels(p.Attributes);
        out += name;
        // The scope label follows the sorted attribute labels rather than being sorted in among
        // them.
        WriteLabels(out, labels, &scopeLabel[0]);
        Cat(out, {" ", NumberText(p), "\n"});
      }
      return;
    }
    case sdk::InstrumentKind::kUpDownCounter:
    case sdk::InstrumentKind::kObservableGauge:
      WriteHeader(out, name, m.Description, "gauge", format);
      for (const auto& p : m.Points) {
        out += name;
        WriteLabels(out, ToLabels(p.Attributes), &scopeLabel[0]);
        Cat(out, {" ", NumberText(p), "\n"});
      }
      return;
    case sdk::InstrumentKind::kHistogram:
      WriteHeader(out, name, m.Description, "histogram", format);
      for (const auto& p : m.Points) {
        const auto& h = std::get<sdk::HistogramPoint>(p.Value);
        Labels labels = ToLabels(p.Attributes);
        // Here the scope label is sorted in with the attributes, and the same set is reused for
        // every _bucket, _sum and _count line of the point.
        labels.push_back(scopeLabel[0]);
        std::sort(labels.begin(), labels.end());
        uint64_t cumulative = 0;
        // Counts must hold one entry more than Bounds, the last being the bucket written as
        // le="+Inf". Lines are cumulative: counts 2, 3, 1 over bounds 0.1 and 1 give 2, 5 and 6.
        for (size_t i = 0; i <= h.Bounds.size(); ++i) {
          cumulative += h.Counts[i];
          const std::pair<std::string, std::string> le{"le",
                                                       i < h.Bounds.size() ? FormatBound(h.Bounds[i], format) : "+Inf"};
          Cat(out, {name, "_bucket"});
          WriteLabels(out, labels, &le);
          Cat(out, {" ", std::to_string(cumulative), "\n"});
        }
        Cat(out, {name, "_sum"});
        WriteLabels(out, labels, nullptr);
        Cat(out, {" ", FormatValue(h.Sum), "\n"});
        Cat(out, {name, "_count"});
        WriteLabels(out, labels, nullptr);
        Cat(out, {" ", std::to_string(h.Count), "\n"});
      }
      return;
  }
}

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fields of /proc/self/stat after the command name, which may itself hold
// spaces and parentheses.
std::vector<std::string> StatFields() {
  const std::string stat = ReadFile("/proc/self/stat");
  // The last ')' ends the command name even when the name contains ')' itself, so the fields after
  // it keep fixed positions. A missing or unreadable file yields no fields.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // fields[0] is field 3 (state)
}

double BootTime() {
  std::istringstream in(ReadFile("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    // The btime line holds the boot time in seconds since the epoch; without it the result is 0.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

}  // namespace

Format Negotiate(std::string_view accept) {
  // A plain substring test: any Accept header that mentions application/openmetrics-text gets
  // OpenMetrics, whatever weight it carries.
  return accept.find("application/openmetrics-text") != std::string_view::npos ? Format::kOpenMetrics100
                                                                               : Format::kText004;
}

std::string_view ContentType(Format format) {
  return format == Format::kOpenMetrics100 ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                           : "text/plain; version=0.0.4; charset=utf-8";
}

std::string MetricName(const sdk::MetricData& m) {
  std::string name = SanitizeMetric(m.Name);
  const std::string unit = UnitSuffix(m.Unit, m.Kind);
  // The unit suffix is appended unless the name already ends in "_" plus that suffix, so
  // "http.duration" with unit "s" becomes "http_duration_seconds" while "latency_seconds" stays
  // unchanged.
  if (!unit.empty() &&
      !(name.size() > unit.size() && name.ends_with(unit) && name[name.size() - unit.size() - 1] == '_')) {
    Cat(name, {"_", unit});
  }
  // Counters get "_total" when it is missing: "requests" with unit "{request}" becomes
  // "requests_total".
  if (m.Kind == sdk::InstrumentKind::kCounter && !name.ends_with("_total")) name += "_total";
  return name;
}

std::vector<Sample> ProcessSamples() {
  std::vector<Sample> out;
  const std::vector<std::string> f = StatFields();
  // Stat times are in clock ticks and RSS in pages, so both are converted with the system's
  // values; vsize is already in bytes.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // utime, stime, starttime, vsize, rss are fields 14, 15, 22, 23, 24.
  if (f.size() > 21 && ticks > 0) {
    // Stat field n sits at index n - 3, so utime is f[11], starttime f[19] and rss f[21]; the size
    // check covers the highest index used.
    out.push_back({"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", true,
                   (std::stod(f[11]) + std::stod(f[12])) / ticks});
    out.push_back({"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", false,
                   BootTime() + std::stod(f[19]) / ticks});
    out.push_back({"process_resident_memory_bytes", "Resident memory size in bytes.", false, std::stod(f[21]) * page});
    out.push_back({"process_virtual_memory_bytes", "Virtual memory size in bytes.", false, std::stod(f[20])});
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    double open = 0;
    while (dirent* e = readdir(dir)) {
      // Skips "." and ".." along with any other name starting with a dot.
      if (e->d_name[0] != '.') ++open;
    }
    closedir(dir);
    out.push_back({"process_open_fds", "Number of open file descriptors.", false, open - 1});  // less the DIR's own
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // An unlimited soft limit is reported as +Inf.
    out.push_back({"process_max_fds", "Maximum number of open file descriptors.", false,
                   lim.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(lim.rlim_cur)});
  }
  return out;
}

std::vector<Sample> RuntimeSamples() {
  const std::vector<std::string> f = StatFields();
  // num_threads is stat field 20, index 17; a shorter field list gives no sample.
  if (f.size() <= 17) return {};
  return {{"process_threads", "Number of OS threads in the process.", false, std::stod(f[17])}};
}

std::string Write(const sdk::ResourceMetrics& metrics, const std::vector<Sample>& extra, Format format) {
  std::string out;
  // Extra samples come first, each its own unlabelled family; a counter's family drops "_total"
  // only in OpenMetrics, as WriteMetric does.
  for (const Sample& s : extra) {
    std::string family = s.Name;
    if (s.Counter && format == Format::kOpenMetrics100 && family.ends_with("_total")) {
      family.resize(family.size() - 6);
    }
    WriteHeader(out, family, s.Help, s.Counter ? "counter" : "gauge", format);
    Cat(out, {s.Name, " ", FormatValue(s.Value), "\n"});
  }
  // target_info appears only when the resource has attributes, with value 1 and those attributes
  // as labels.
  if (!metrics.Resource.attributes().empty()) {
    WriteHeader(out, "target_info", "Target metadata", "gauge", format);
    out += "target_info";
    WriteLabels(out,
                ToLabels(sdk::AttributeSet(metrics.Resource.attributes().begin(), metrics.Resource.attributes().end())),
                nullptr);
    out += " 1\n";
  }
  for (const sdk::MetricData& m : metrics.Metrics) WriteMetric(out, m, metrics.Scope, format);
  // OpenMetrics bodies must end with the # EOF line; the text format has none.
  if (format == Format::kOpenMetrics100) out += "# EOF\n";
  return out;
}

Scrape Registry::Serve(std::string_view accept) const {
  // Each scrape runs every collector in order and collects the provider afresh, so the body
  // reflects values at request time, with collector samples ahead of instrument series.
  const Format format = Negotiate(accept);
  std::vector<Sample> extra;
  for (const Collector& c : collectors_) {
    std::vector<Sample> samples = c();
    extra.insert(extra.end(), samples.begin(), samples.end());
  }
  return Scrape{std::string(ContentType(format)), Write(provider_->Collect(), extra, format)};
}

}  // namespace gw::telemetry::prometheus
