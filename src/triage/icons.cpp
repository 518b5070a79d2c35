// Interface "Icons": every icon group (RT_GROUP_ICON) with its images and
// the group rebuilt as an .ico file in base64 (triage/icon_group_walk.h).
#include "frame/handler_frame.h"
#include "frame/json_out.h"
#include "text/base64.h"
#include "triage/icon_group_walk.h"
#include "triage/resource_leaves.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build icons response",
    "Unknown error, failed to rebuild the icons",
};

// A width or height byte of 0 stands for 256 pixels.
constexpr uint32_t kPixelsOfZero = 256;

uint32_t Pixels(uint8_t stated) { return stated == 0 ? kPixelsOfZero : stated; }

void AddImages(JsonWriter& out, const IconGroup& group) {
    out.AddUnsigned("image_count", group.images.size());
    out.BeginArray("images");
    for (const IconImage& image : group.images) {
        out.BeginObject();
        out.AddHexDec("icon_id", image.icon_id);
        out.AddUnsigned("width", Pixels(image.width));
        out.AddUnsigned("height", Pixels(image.height));
        out.AddUnsigned("color_count", image.color_count);
        out.AddUnsigned("planes", image.planes);
        out.AddUnsigned("bit_count", image.bit_count);
        out.AddHexDec("size", image.size);
        out.AddHexDec("data_foa", image.data_foa);
        out.AddString("format", image.png ? "PNG" : "BMP (device-independent bitmap)");
        out.EndObject();
    }
    out.EndArray();
    out.AddUnsigned("missing_count", group.missing.size());
    out.BeginArray("missing");
    for (const IconMember& member : group.missing) {
        out.BeginObject();
        out.AddHexDec("icon_id", member.icon_id);
        out.AddString("reason", member.reason);
        out.EndObject();
    }
    out.EndArray();
}

void AddProblems(JsonWriter& out, const std::vector<std::string>& problems) {
    out.AddUnsigned("problem_count", problems.size());
    out.BeginArray("problems");
    for (const std::string& problem : problems) out.String(problem);
    out.EndArray();
}

}  // namespace

HandlerResult HandleIcons(RequestContext& context, const Params&) {
    return FileTextReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const auto leaves = ResourceLeaves(file);
        if (!leaves) return AddNoResourceTable(result, "icons_info", "group_count");
        const std::vector<ResourceLeaf> groups = LeavesOfType(*leaves, kRtGroupIcon);
        const IconIndex icons(*leaves);
        uint64_t budget = kIconBytesPerFile * file.reader().size();
        result.AddString("message", groups.empty() ? "No icon group resource" : "Icon groups rebuilt successfully");
        result.BeginObject("icons_info");
        result.AddUnsigned("group_count", groups.size());
        result.BeginArray("groups");
        for (const ResourceLeaf& leaf : groups) {
            result.BeginObject();
            AddLeafPlace(result, leaf);
            const auto bytes = LeafBytes(file, leaf);
            const IconGroup group = bytes ? RebuildIconGroup(file, icons, leaf, *bytes, budget) : IconGroup{};
            result.AddUnsigned("stated_count", group.count);
            AddImages(result, group);
            AddProblems(result, bytes ? group.problems
                                      : std::vector<std::string>{"Resource data lies outside the file"});
            result.AddBool("rebuilt", group.ico.has_value());
            result.AddHexDec("ico_size", group.ico ? group.ico->size() : 0);
            result.AddString("ico_base64", group.ico ? Base64(*group.ico) : "");
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick
