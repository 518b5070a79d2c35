// Interface "Icons": every icon group (RT_GROUP_ICON) with its images and
// the group rebuilt as an .ico file in base64 (triage/icon_group_walk.h);
// with the parameter "cursors", every cursor group (RT_GROUP_CURSOR) with
// its images' hotspots, rebuilt as a .cur file.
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

// The result is wider than the byte it comes from because 256 does not fit in uint8_t: a stated 0
// gives 256, a stated 48 stays 48.
uint32_t Pixels(uint8_t stated) { return stated == 0 ? kPixelsOfZero : stated; }

// The reply's names for each kind of group.
struct ReportKind {
    // Held by reference, so the GroupKind a row is bound to has to outlive the row.
    const GroupKind& walk;
    const char* info_key;
    const char* id_key;
    const char* file_size_key;
    const char* file_key;
    const char* none;
    const char* done;
};
// Filled by position. The members after walk share one type, so two keys in the wrong order still
// compile and only show up in the reply.
const ReportKind kIconReport = {kIconGroups,      "icons_info",  "icon_id",
                                "ico_size",       "ico_base64",  "No icon group resource",
                                "Icon groups rebuilt successfully"};
const ReportKind kCursorReport = {kCursorGroups,   "cursors_info", "cursor_id",
                                  "cur_size",      "cur_base64",   "No cursor group resource",
                                  "Cursor groups rebuilt successfully"};

// Writes the images kept in the rebuilt file, then the members left out of it. A default IconGroup
// gives zero counts and two empty arrays, so the keys stay the same for a group that could not be
// read.
void AddImages(JsonWriter& out, const IconGroup& group, const ReportKind& kind) {
    out.AddUnsigned("image_count", group.images.size());
    out.BeginArray("images");
    for (const IconImage& image : group.images) {
        out.BeginObject();
        out.AddHexDec(kind.id_key, image.icon_id);
        out.AddUnsigned("width", Pixels(image.width));
        out.AddUnsigned("height", Pixels(image.height));
        // An image is reported with its hotspot or with its color count, not both; the kind of
        // group decides, not the image.
        if (kind.walk.hotspot) {
            out.AddUnsigned("hotspot_x", image.hotspot_x);
            out.AddUnsigned("hotspot_y", image.hotspot_y);
        } else {
            out.AddUnsigned("color_count", image.color_count);
        }
        out.AddUnsigned("planes", image.planes);
        out.AddUnsigned("bit_count", image.bit_count);
        // The resource's own size, which can differ from the byte count the group states
        // (group_size).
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
        out.AddHexDec(kind.id_key, member.icon_id);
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

// Any non-empty parameter list selects the cursor groups; the value is not looked at here. Both
// candidates are namespace-scope constants, so the reference the lambda captures stays valid while
// the report is built.
HandlerResult HandleIcons(RequestContext& context, const Params& params) {
    const ReportKind& kind = params.empty() ? kIconReport : kCursorReport;
    return FileReport(context, kTexts, [&kind](JsonWriter& result, const PeFileState& file) {
        const auto leaves = ResourceLeaves(file);
        if (!leaves) return AddNoResourceTable(result, kind.info_key, "group_count");
        const std::vector<ResourceLeaf> groups = LeavesOfType(*leaves, kind.walk.group_type);
        // Built from all leaves, not from the groups, because the images are resources of their
        // own. The index keeps pointers to the leaves, so leaves must stay alive and unchanged
        // while icons is in use.
        const IconIndex icons(*leaves, kind.walk);
        // One allowance for the whole reply, lowered by RebuildIconGroup through the reference. It
        // must stay outside the loop: a 1,000,000-byte file allows 2,000,000 image bytes over all
        // its groups, not for each.
        uint64_t budget = kIconBytesPerFile * file.reader().size();
        result.AddString("message", groups.empty() ? kind.none : kind.done);
        result.BeginObject(kind.info_key);
        result.AddUnsigned("group_count", groups.size());
        result.BeginArray("groups");
        for (const ResourceLeaf& leaf : groups) {
            result.BeginObject();
            AddLeafPlace(result, leaf);
            const auto bytes = LeafBytes(file, leaf);
            // A leaf outside the file still gets its entry in the array, with an empty group, so
            // the array's length matches group_count. The single problem text below tells this
            // case from a group that was read and really has no images.
            const IconGroup group = bytes ? RebuildIconGroup(file, icons, leaf, *bytes, budget, kind.walk) : IconGroup{};
            result.AddUnsigned("stated_count", group.count);
            AddImages(result, group, kind);
            AddProblems(result, bytes ? group.problems
                                      : std::vector<std::string>{"Resource data lies outside the file"});
            result.AddBool("rebuilt", group.ico.has_value());
            // The size counts the file's bytes before Base64, which turns 3,000 bytes into 4,000
            // characters. A group that was not rebuilt gets size 0.
            result.AddHexDec(kind.file_size_key, group.ico ? group.ico->size() : 0);
            result.AddString(kind.file_key, group.ico ? Base64(*group.ico) : "");
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick
