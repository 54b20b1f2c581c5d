#include "emu/line/ControllerSpec.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "emu/line/ModelTable.h"

namespace emu::line {

namespace {

bool ToLong(const std::string& s, long min, long max, long* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) parts.push_back(cur);
    return parts;
}

}  // namespace

std::optional<ControllerSpec> ParseControllerSpec(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<ControllerSpec> {
        if (error) *error = why;
        return std::nullopt;
    };
    std::vector<std::pair<std::string, std::string>> kv;
    for (const std::string& item : Split(text, ',')) {
        auto eq = item.find('=');
        if (eq == std::string::npos) return fail("expected key=value: " + item);
        kv.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    long model = 3, sn = 1000, addr = 2;
    for (auto& [k, v] : kv) {
        if (k == "model" && !ToLong(v, 1, kModelCount - 1, &model)) return fail("model must be 1.." + std::to_string(kModelCount - 1));
        if (k == "sn" && !ToLong(v, 0, 999999999, &sn)) return fail("bad serial number: " + v);
        if (k == "addr" && !ToLong(v, 0, 255, &addr)) return fail("bad address: " + v);
    }
    ControllerSpec spec;
    spec.config = ControllerConfig::ForModel(static_cast<int>(model), static_cast<int>(sn), static_cast<uint8_t>(addr));
    ControllerConfig& c = spec.config;
    for (auto& [k, v] : kv) {
        long n = 0;
        if (k == "model" || k == "sn" || k == "addr") {
            continue;
        } else if (k == "fw") {
            auto dot = v.find('.');
            long minor = 0;
            if (!ToLong(v.substr(0, dot), 0, 255, &n) ||
                (dot != std::string::npos && !ToLong(v.substr(dot + 1), 0, 255, &minor)))
                return fail("bad firmware version: " + v);
            c.fwMajor = static_cast<uint8_t>(n);
            c.fwMinor = static_cast<uint8_t>(minor);
        } else if (k == "caps") {
            if (!ToLong(v, 0, 0x3FFF, &n)) return fail("bad capability flags: " + v);
            c.caps = static_cast<uint32_t>(n);
        } else if (k == "bank") {
            if (!ToLong(v, 8192, 65536, &n) || n % 8192) return fail("bank size must be a multiple of 8192 up to 65536");
            c.bankSize = static_cast<uint32_t>(n);
        } else if (k == "pass") {
            if (!ToLong(v, 0, 255, &n)) return fail("bad pass point code: " + v);
            c.passPoint = static_cast<uint8_t>(n);
        } else if (k == "lines") {
            c.infoLines = Split(v, '|');
        } else if (k == "hub") {
            if (!ToLong(v, 0, 999999999, &n)) return fail("bad hub serial number: " + v);
            c.hubSerial = static_cast<int>(n);
        } else if (k == "turnaround") {
            if (!ToLong(v, 0, 60000, &n)) return fail("bad turnaround: " + v);
            spec.turnaroundMs = static_cast<int>(n);
        } else {
            return fail("unknown key: " + k);
        }
    }
    return spec;
}

std::shared_ptr<EmulatedLine> MakeLineFromSpecs(const std::vector<std::string>& specs, std::string* error) {
    auto line = std::make_shared<EmulatedLine>();
    for (const std::string& text : specs) {
        auto spec = ParseControllerSpec(text, error);
        if (!spec) {
            if (error) *error = "--ctr " + text + ": " + *error;
            return nullptr;
        }
        line->AddController(spec->config).SetTurnaround(std::chrono::milliseconds(spec->turnaroundMs));
    }
    return line;
}

const char* ControllerSpecHelp() {
    return "  --ctr SPEC           a controller on the line (repeatable):\n"
           "                       model=N,sn=N,addr=N[,fw=MAJ.MIN][,caps=FLAGS][,bank=BYTES]\n"
           "                       [,pass=CODE][,lines=TEXT|TEXT][,hub=SN][,turnaround=MS]\n";
}

}  // namespace emu::line
