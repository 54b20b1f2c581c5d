/*
 * Writes a snapshot of an emulated line into a directory: each controller's memory areas,
 * configuration image and received firmware, the converter's received firmware, and an index.txt
 * with the name, size and SHA-256 of every file written. MemoryAreas is the fixed table of areas
 * that DumpAll walks for each controller. ControllerFirmware and ConverterFirmware turn firmware
 * state into bytes plus a state word. WriteFileBytes does every file write, and failures come back
 * as a message string, success as an empty one.
 */
#include "emu/Dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "emu/Sha256.h"

namespace emu {

using line::EmulatedController;

// These names become file-name suffixes and are what FindMemoryArea matches; the main area's three
// banks are dumped separately.
const std::vector<MemoryArea>& MemoryAreas()
{
    static const std::vector<MemoryArea> kAreas = {
        {"main0", line::kAreaMain, 0},  {"main1", line::kAreaMain, 1},  {"main2", line::kAreaMain, 2},
        {"clock", line::kAreaClock, 0}, {"extra", line::kAreaExtra, 0},
    };
    return kAreas;
}

// Returns a pointer into the static table, valid for the whole run, or null for an unknown name.
const MemoryArea* FindMemoryArea(const std::string& name)
{
    for (const MemoryArea& a : MemoryAreas())
        if (name == a.name)
            return &a;
    return nullptr;
}

ReceivedImage ControllerFirmware(EmulatedController& ctr)
{
    ReceivedImage image;
    image.bytes = ctr.FlashedImage();
    // If neither condition holds, the state stays as ReceivedImage initialises it; DumpAll writes
    // the file unless the state is "none".
    if (ctr.FlashComplete())
        image.state = "complete";
    else if (ctr.InBootloader())
        image.state = "partial";
    return image;
}

ReceivedImage ConverterFirmware(line::EmulatedLine& line)
{
    ReceivedImage image;
    auto& ip = line.IpFirmware();
    auto& usb = line.UsbFirmware();
    // A started network transfer takes precedence over any USB transfer.
    if (ip.Started())
    {
        image.bytes = ip.Image();
        image.state = ip.Finished() ? "complete" : "partial";
    }
    else if (usb.Active() || usb.Finished())
    {
        // The USB image is the stored blocks with the final block appended.
        image.bytes = usb.Blocks();
        auto final = usb.FinalBlock();
        image.bytes.insert(image.bytes.end(), final.begin(), final.end());
        image.state = usb.Finished() ? "complete" : "partial";
    }
    return image;
}

std::string WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // O_TRUNC replaces an existing file, and O_NOFOLLOW makes open fail if the last path component
    // is a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return "cannot write " + path + ": " + std::strerror(errno);
    size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Interrupted writes are retried, and short writes continue from where they stopped.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            std::string why = std::strerror(errno);
            ::close(fd);
            return "cannot write " + path + ": " + why;
        }
        done += static_cast<size_t>(n);
    }
    // The result of close is checked too, and its failure is reported like a write error.
    if (::close(fd) != 0)
        return "cannot write " + path + ": " + std::strerror(errno);
    return "";
}

std::string MakeDumpDir(const std::string& dir)
{
    // An existing directory is reused.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return "cannot make " + dir + ": " + std::strerror(errno);
    // Truncating the index first means a dump that stops on an error leaves an empty index instead
    // of one from an earlier run.
    return WriteFileBytes(dir + "/index.txt", {});
}

std::string DumpAll(const std::string& dir, line::EmulatedLine& line)
{
    if (std::string error = MakeDumpDir(dir); !error.empty())
        return error;
    std::ostringstream index;
    // A file enters the index only after it was written without error.
    auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string error = WriteFileBytes(dir + "/" + name, bytes);
        if (error.empty())
            index << name << " " << bytes.size() << " " << Sha256Hex(bytes) << "\n";
        return error;
    };
    std::vector<EmulatedController*> ctrs = line.Controllers();
    // Unplugged controllers are dumped along with plugged ones.
    for (EmulatedController* c : line.Unplugged())
        ctrs.push_back(c);
    std::string error;
    for (EmulatedController* c : ctrs)
    {
        const std::string prefix = "ctr-" + std::to_string(c->Serial()) + "-";
        for (const MemoryArea& a : MemoryAreas())
        {
            std::vector<uint8_t> bytes = c->Dump(a.area, a.bank);
            // Empty areas produce no file. After the first error no further files are written,
            // though the loop still reads every controller's areas, and the first message is the
            // one returned.
            if (!bytes.empty() && error.empty())
                error = put(prefix + a.name + ".bin", bytes);
        }
        // The config file depends on the capability bit, not on whether an image is held, so an
        // empty image still gives a zero-length file.
        if ((c->Config().caps & line::cap::kConfig) && error.empty())
            error = put(prefix + "config.bin", c->Config().configImage);
        ReceivedImage fw = ControllerFirmware(*c);
        if (fw.state != "none" && error.empty())
            error = put(prefix + "firmware.bin", fw.bytes);
    }
    ReceivedImage cvt = ConverterFirmware(line);
    if (cvt.state != "none" && error.empty())
        error = put("converter-firmware.bin", cvt.bytes);
    const std::string text = index.str();
    // The full index is written last, and only when every file succeeded.
    if (error.empty())
        error = WriteFileBytes(dir + "/index.txt", {text.begin(), text.end()});
    return error;
}

const char* DumpHelp()
{
    return "Dump directory (--dump DIR, written at exit on SIGINT, SIGTERM or \"quit\"; DIR is made if\n"
           "missing, files in it are replaced):\n"
           "  ctr-SN-main0.bin, ctr-SN-main1.bin   key banks 0 and 1 with their settings headers (bank size)\n"
           "  ctr-SN-main2.bin                     the event ring, 8-byte records (bank size)\n"
           "  ctr-SN-clock.bin                     the 64-byte clock block (clock, event pointers, last key)\n"
           "  ctr-SN-extra.bin                     the 32-byte extra area (capability bit 12 only)\n"
           "  ctr-SN-config.bin                    the configuration image held now (capability bit 8 only)\n"
           "  ctr-SN-firmware.bin                  the firmware area the bootloader stored (after a write)\n"
           "  converter-firmware.bin               the converter firmware received: the network image, or\n"
           "                                       the USB blocks followed by the final block\n"
           "  index.txt                            one line per file above: NAME SIZE SHA256\n"
           "Every controller on the line is dumped, plugged or not.\n";
}

}  // namespace emu
