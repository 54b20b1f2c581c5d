// Controller configuration files as the controller window loads them: any
// bytes a file may hold. A decoded image saved again reads back unchanged, and
// so does the input itself taken as an image.
#include <cstdint>
#include <string_view>
#include <vector>

#include "ControllerConfigFile.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const SCtrConfigParse parse = ParseCtrConfigFile(file);
    if (parse.result != CtrConfigParse::Image)
        FUZZ_CHECK(parse.image.empty());
    const bvt_controller_model model = size > 0 ? data[0] % 24 : 0;
    if (parse.result == CtrConfigParse::Image)
    {
        const SCtrConfigParse again = ParseCtrConfigFile(MakeCtrConfigFile(model, parse.image));
        FUZZ_CHECK(again.result == CtrConfigParse::Image && again.image == parse.image);
    }
    const std::vector<uint8_t> image(data, data + size);
    const std::string text = CtrConfigImageText(image);
    FUZZ_CHECK(ExpandCtrConfigImageText(text).size() == 2 * size);
    const SCtrConfigParse saved = ParseCtrConfigFile(MakeCtrConfigFile(model, image));
    FUZZ_CHECK(saved.result == CtrConfigParse::Image && saved.image == image);
    return 0;
}
