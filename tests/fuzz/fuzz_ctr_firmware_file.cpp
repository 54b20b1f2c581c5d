// Controller firmware files as the controller window checks and describes
// them: any bytes a file may hold. What is read stays inside the file (the
// sanitizers see any read past it), the lines keep to their limits, and the
// question text is valid UTF-8 whatever the lines hold.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "AppUtils.h"
#include "ControllerFirmwareFile.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so a read past its end is caught.
    const std::vector<uint8_t> file(data, data + size);
    SFirmwareDescription description;
    if (!ReadFirmwareDescription(std::span<const uint8_t>(file), description))
        return 0;
    FUZZ_CHECK(size >= kMinFirmwareProgramBlock + kMinFirmwareDescriptionBlock);
    FUZZ_CHECK(description.lines.size() <= 255);
    size_t lineBytes = 0;
    for (const std::string& line : description.lines)
    {
        FUZZ_CHECK(line.size() <= kMaxFirmwareLineLength);
        lineBytes += 2 + line.size();
    }
    FUZZ_CHECK(lineBytes + kMinFirmwareDescriptionBlock + kMinFirmwareProgramBlock <= size);
    const std::string text = FirmwareQuestionText(description);
    FUZZ_CHECK(ToValidUtf8(text) == text);
    return 0;
}
