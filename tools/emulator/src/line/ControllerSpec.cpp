/*
 * Parses a comma-separated key=value text into a ControllerSpec, builds an EmulatedLine from one
 * or more such texts, and renders the help text for controllers and models. ParseControllerSpec
 * reads the text twice. The first pass reads model, sn, addr and fw and builds the base
 * configuration with ControllerConfig::ForModel. The second pass applies overrides and collects
 * named settings in text order. AddFromSpec adds the controller to the line, then applies settings
 * in a fixed order (lived-in state, ordinary settings, generated events, event settings), and
 * removes the controller again if any step fails. MakeLineFromSpecs stops at the first text that
 * fails to parse or apply.
 */
#include "emu/line/ControllerSpec.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "emu/line/ControllerSettings.h"
#include "emu/line/ModelTable.h"
#include "emu/line/Presets.h"

namespace emu::line {

namespace {

// Forwards to ParseNumber with the same bounds; a false result makes the caller report the key as
// bad.
bool ToNumber(const std::string& s, long long min, long long max, long long* out)
{
    return ParseNumber(s, min, max, out);
}

// Each item is cut at its first '=', so a value may itself contain '='. An item without '='
// becomes a key with an empty value, for example "model=3,x" gives ("model","3") and ("x","").
// Duplicate keys are kept in order.
std::vector<std::pair<std::string, std::string>> Items(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> kv;
    for (const std::string& item : SplitArgs(text, ',', 1 << 20))
    {
        auto eq = item.find('=');
        kv.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    }
    return kv;
}

// Capability names of the models' help, by capability bit.
struct Feature
{
    uint32_t bit;
    const char* name;
};
// ModelsHelp prints feature names in this table's order.
const Feature kFeatures[] = {
    {cap::kModel2F, "exit-bank"},
    {cap::kReversedKeys, "em-marine"},
    {cap::kShortCells, "4-byte-cells"},
    {cap::kPowerControl, "power"},
    {cap::kCtrMode, "mode"},
    {cap::kOldEmergency, "emergency"},
    {cap::kConfig, "config"},
    {cap::kFireSecurity, "fire-security-ext"},
    {cap::kApb, "apb"},
    {cap::kWideLockTimes, "wide-lock"},
    {cap::kExtraArea, "extra-area"},
};

}  // namespace

// On failure returns nullopt and, if error is non-null, stores the reason there. Unknown keys pass
// the first loop and are only rejected in the second. A repeated key overrides the earlier one in
// both loops.
std::optional<ControllerSpec> ParseControllerSpec(const std::string& text, std::string* error)
{
    auto fail = [&](const std::string& why) -> std::optional<ControllerSpec> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const auto kv = Items(text);
    // Defaults used when a key is absent: model 3, serial 1000, address 2, firmware 3.1.
    long long model = 3, sn = 1000, addr = 2, major = 3, minor = 1;
    for (auto& [k, v] : kv)
    {
        if (k == "model" && !ToNumber(v, 1, kModelCount - 1, &model))
            return fail("model must be 1.." + std::to_string(kModelCount - 1));
        if (k == "sn" && !ToNumber(v, 0, 999999999, &sn))
            return fail("bad serial number: " + v);
        if (k == "addr" && !ToNumber(v, 0, 255, &addr))
            return fail("bad address: " + v);
        if (k == "fw")
        {
            // "2.5" gives major 2 and minor 5; "3" gives major 3 and forces minor to 0 rather than
            // keeping the default 1.
            auto dot = v.find('.');
            if (!ToNumber(v.substr(0, dot), 0, 255, &major) ||
                (dot != std::string::npos && !ToNumber(v.substr(dot + 1), 0, 255, &minor)))
                return fail("bad firmware version: " + v);
            if (dot == std::string::npos)
                minor = 0;
        }
    }
    ControllerSpec spec;
    // The firmware version decides some capabilities, so it comes first.
    spec.config = ControllerConfig::ForModel(static_cast<int>(model), static_cast<int>(sn), static_cast<uint8_t>(addr),
                                             static_cast<uint8_t>(major), static_cast<uint8_t>(minor));
    ControllerConfig& c = spec.config;
    for (auto& [k, v] : kv)
    {
        long long n = 0;
        // These keys were already validated and consumed by the first loop.
        if (k == "model" || k == "sn" || k == "addr" || k == "fw")
        {
            continue;
        }
        else if (k == "caps")
        {
            // Replaces the capability flags ForModel derived rather than adding to them.
            if (!ToNumber(v, 0, 0x3FFF, &n))
                return fail("bad capability flags: " + v);
            c.caps = static_cast<uint32_t>(n);
        }
        else if (k == "bank")
        {
            // Only 8192, 16384, ... 65536 pass, because the range check and the modulo check must
            // both succeed.
            if (!ToNumber(v, 8192, 65536, &n) || n % 8192)
                return fail("bank size must be a multiple of 8192 up to 65536");
            c.bankSize = static_cast<uint32_t>(n);
        }
        else if (k == "pass")
        {
            if (!ToNumber(v, 0, 255, &n))
                return fail("bad pass point code: " + v);
            c.passPoint = static_cast<uint8_t>(n);
        }
        else if (k == "hub")
        {
            if (!ToNumber(v, 0, 999999999, &n))
                return fail("bad hub serial number: " + v);
            c.hubSerial = static_cast<int>(n);
        }
        else if (k == "events")
        {
            // This is the only place spec.events is set; AddFromSpec reads a negative value as a
            // request for kLivedInEvents.
            if (!ToNumber(v, 0, 65536, &n))
                return fail("bad event count: " + v);
            spec.events = static_cast<int>(n);
        }
        else if (const SettingInfo* s = FindSetting(k))
        {
            // SplitArgs is capped at maxArgs pieces, so the last piece keeps any further ':'
            // characters. The count must still reach minArgs.
            std::vector<std::string> args = SplitArgs(v, ':', s->maxArgs);
            if (static_cast<int>(args.size()) < s->minArgs || static_cast<int>(args.size()) > s->maxArgs)
                return fail(std::string("usage: ") + s->name + "=" + s->args);
            // Settings keep the text order, and AddFromSpec applies them in that order.
            spec.settings.emplace_back(k, std::move(args));
        }
        else
        {
            return fail("unknown key: " + k);
        }
    }
    return spec;
}

// Returns an empty string on success, otherwise the reason. A serial number already on the line is
// refused before anything is added.
std::string AddFromSpec(EmulatedLine& line, const ControllerSpec& spec)
{
    if (line.BySerial(spec.config.serial))
        return "serial number " + std::to_string(spec.config.serial) + " twice";
    EmulatedController& ctr = line.AddController(spec.config);
    // The flag passed to ApplyLivedIn is false exactly when the text contains a "keys" setting.
    bool keysGiven = false;
    for (auto& [name, args] : spec.settings)
        keysGiven |= name == "keys";
    ApplyLivedIn(ctr, !keysGiven);
    // Generated events are stamped on the controller's clock as set, and
    // events named in the text come after them.
    auto apply = [&](bool events) {
        // Runs only the settings whose event-ness matches the pass and stops at the first error,
        // prefixing the setting name.
        for (auto& [name, args] : spec.settings)
        {
            if (IsEventSetting(name) != events)
                continue;
            std::string error = ApplySetting(ctr, name, args);
            if (!error.empty())
                return name + ": " + error;
        }
        return std::string();
    };
    std::string error = apply(false);
    if (error.empty())
    {
        // Generated events go in between the two setting passes, so they follow any clock setting
        // and precede the events named in the text.
        AddLivedInEvents(ctr, spec.events < 0 ? kLivedInEvents : spec.events);
        error = apply(true);
    }
    // Rolls back, so a failed spec leaves no half-configured controller on the line.
    if (!error.empty())
        line.RemoveController(spec.config.serial);
    return error;
}

// Returns nullptr on the first failing text; controllers added from earlier texts go away with the
// discarded line. The reason is prefixed with "--ctr TEXT: ".
std::shared_ptr<EmulatedLine> MakeLineFromSpecs(const std::vector<std::string>& specs, std::string* error)
{
    auto line = std::make_shared<EmulatedLine>();
    for (const std::string& text : specs)
    {
        auto spec = ParseControllerSpec(text, error);
        // When parsing fails, ParseControllerSpec has already written its reason into *error.
        std::string why = spec ? AddFromSpec(*line, *spec) : *error;
        if (!why.empty())
        {
            if (error)
                *error = "--ctr " + text + ": " + why;
            return nullptr;
        }
    }
    return line;
}

std::string ControllerSpecHelp()
{
    return "  --ctr SPEC           a controller on the line (repeatable), SPEC being\n"
           "                       model=N,sn=N,addr=N[,fw=MAJ.MIN][,caps=FLAGS][,bank=BYTES][,pass=CODE]\n"
           "                       [,hub=SN][,events=N][,SETTING=ARG:ARG...]...\n"
           "                       (defaults model=3, sn=1000, addr=2, fw=3.1; caps replaces the model's\n"
           "                       capability flags). SETTING is any controller setting below, its\n"
           "                       arguments separated by ':' (the last keeps the rest: lines=A|B), in order.\n"
           "Controller settings (in --ctr, and as control commands NAME SN ARGS):\n" +
           SettingsHelp() + LivedInHelp();
}

// Builds one row per model number from 1 to kModelCount-1, taking the capability flags from
// ForModel with serial 1000 and address 2.
std::string ModelsHelp()
{
    // What most models have: bank in the key address (bit 2), mode, fire-security-ext, apb,
    // wide-lock and extra-area.
    const uint32_t kStandard =
        cap::kBankInKeyAddress | cap::kCtrMode | cap::kFireSecurity | cap::kApb | cap::kWideLockTimes | cap::kExtraArea;
    std::ostringstream out;
    out << "Controller models (--ctr model=N) and the capabilities they report with firmware 3.1; the host\n"
           "adds bits 0, 4, 7, 8 from its own model tables in Normal mode, so the two agree. Names: exit-bank\n"
           "= two directions (bit 0), em-marine (1), 4-byte-cells (3), power control (4), mode (5),\n"
           "emergency switch (7), config image (8), fire-security-ext (9), apb (10), wide-lock times (11),\n"
           "extra-area (12); standard = bits 2, 5, 9, 10, 11, 12 (0x1E24); long-sn: serial numbers code x\n"
           "1000000 + n; e-lock: answers on channel 48. Power control needs firmware 3.x on model 2, the\n"
           "emergency switch 2.5 or later on models 2-4 (fw=).\n"
           "   N name                 code bank  caps   features\n";
    for (int m = 1; m < kModelCount; ++m)
    {
        const ModelEntry* e = FindModel(m);
        ControllerConfig c = ControllerConfig::ForModel(m, 1000, 2);
        char head[80];
        std::snprintf(head, sizeof head, "  %2d %-20s 0x%02X %-5u 0x%04X", m, e->name, c.modelCode, c.bankSize, c.caps);
        out << head;
        // When all six standard bits are set, "standard" is printed and those features are left
        // out of the list. For example, caps 0x1E24 plus kConfig prints " standard config".
        const bool standard = (c.caps & kStandard) == kStandard;
        if (standard)
            out << " standard";
        for (const Feature& f : kFeatures)
            if ((c.caps & f.bit) && !(standard && (kStandard & f.bit)))
                out << " " << f.name;
        if (HasLongSerial(c.modelCode))
            out << " long-sn";
        if (IsElectronicLockCode(c.modelCode))
            out << " e-lock";
        if (UsesOldMemoryCommands(c.modelCode))
            out << " none (memory commands 4 and 5)";
        out << "\n";
    }
    return out.str();
}

}  // namespace emu::line
