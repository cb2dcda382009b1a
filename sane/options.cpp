// The option table: SANE's well-known names and units, built per model from
// the scanner's identity and option unit, and the frame the values give.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "backend.h"

namespace pmsane {

namespace {

// The null entry ends each string list here, both for the frontend and for the loops in MaxLength
// and SetValue.
constexpr SANE_String_Const kModeList[] = {SANE_VALUE_SCAN_MODE_LINEART, SANE_VALUE_SCAN_MODE_GRAY,
                                           SANE_VALUE_SCAN_MODE_COLOR, nullptr};
// The order matters: InitOptions takes entry 1, "ADF", as the default for a feeder unit and entry
// 0 for a film unit.
constexpr SANE_String_Const kFeederSources[] = {"Flatbed", "ADF", nullptr};
constexpr SANE_String_Const kFilmSources[] = {"Film", nullptr};
// SANE word lists start with their count, so {1, 1} is a single entry with the value 1.
constexpr SANE_Word kDepthsLineart[] = {1, 1};
// The leading 2 is the count: the depths offered are 8 and 16.
constexpr SANE_Word kDepthsMulti[] = {2, 8, 16};
// SANE_FIX truncates, which shows 2.8 as 2.79999: round instead.
constexpr SANE_Word FixRounded(double v) {
    // For 2.8 the product is 183500.8; adding a half and truncating gives 183501, where plain
    // truncation gives 183500. Adding a half rounds correctly for values of zero or more, which
    // the gammas are.
    return SANE_Word(v * (1 << SANE_FIXED_SCALE_SHIFT) + 0.5);
}
// The gamma settings the scanners know (the record holds 100 x gamma).
constexpr SANE_Word kGammaList[] = {
    5, FixRounded(1.0), FixRounded(2.2), FixRounded(2.5), FixRounded(2.8), FixRounded(3.0)};
constexpr SANE_Range kWarmupRange = {0, kMaxWarmupTimeout, 1};

// An inch is 25.4 mm, so a bed width of 850 hundredths becomes 215.9 mm.
constexpr double kMmPerHundredth = 0.254;

// The result counts the terminating null, because a SANE string option's size is that of the
// buffer the frontend provides. For the mode list the longest entry is "Lineart", so the size is
// 8.
std::size_t MaxLength(const SANE_String_Const* list) {
    std::size_t longest = 0;
    for (; *list; ++list)
        longest = std::max(longest, std::strlen(*list));
    return longest + 1;
}

// The comparison is exact and any other name counts as colour. That holds because SetValue stores
// the list's own spelling, not the caller's.
Mode ModeOf(const std::string& name) {
    if (name == SANE_VALUE_SCAN_MODE_LINEART)
        return Mode::Lineart;
    if (name == SANE_VALUE_SCAN_MODE_GRAY)
        return Mode::Gray;
    return Mode::Color;
}

// Appends the id to `present`, so the order of the calls in InitOptions is the option numbering
// the frontend sees. It also resets the size and the constraint type, so a caller sets its own
// string size and constraint after this call, not before.
void Describe(Handle* h, OptionId id, const char* name, const char* title, const char* desc,
              SANE_Value_Type type, SANE_Unit unit, SANE_Int cap) {
    SANE_Option_Descriptor& d = h->descriptors[id];
    d.name = name;
    d.title = title;
    d.desc = desc;
    d.type = type;
    d.unit = unit;
    d.size = type == SANE_TYPE_GROUP || type == SANE_TYPE_BUTTON ? 0 : SANE_Int(sizeof(SANE_Word));
    d.cap = cap;
    d.constraint_type = SANE_CONSTRAINT_NONE;
    h->present.push_back(id);
}

constexpr SANE_Int kSettable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;

// Changes one capability bit and leaves the others alone. An inactive option stays in `present`,
// so option numbers do not shift when the mode changes; ControlOption still reads it but refuses
// to set it.
void SetActive(Handle* h, OptionId id, bool active) {
    SANE_Int& cap = h->descriptors[id].cap;
    cap = active ? cap & ~SANE_CAP_INACTIVE : cap | SANE_CAP_INACTIVE;
}

// Activity and constraints that follow from other options.
void UpdateDependents(Handle* h) {
    // Runs at the end of InitOptions and after each successful SetValue. It derives everything
    // from the current values, so running it again changes nothing.
    const bool lineart = ModeOf(h->mode) == Mode::Lineart;
    SANE_Option_Descriptor& depth = h->descriptors[kOptDepth];
    // The constraint type stays a word list; just the pointer moves between two static arrays. A
    // frontend learns of the change through the reload flag that SetValue raises with a new mode.
    depth.constraint.word_list = lineart ? kDepthsLineart : kDepthsMulti;
    SetActive(h, kOptDepth, !lineart);
    // Lineart forces the depth to 1, and leaving lineart turns that 1 into 8. A depth of 16
    // therefore survives a change from Gray to Color, but not a detour through Lineart.
    if (lineart)
        h->values[kOptDepth] = 1;
    else if (h->values[kOptDepth] != 16)
        h->values[kOptDepth] = 8;
    SetActive(h, kOptNegative, lineart);
    // The focus options are described for film units only. While autofocus is on, the position
    // cannot be set by hand.
    if (h->unit == UnitKind::Film)
        SetActive(h, kOptFocus, !h->values[kOptAutofocus]);
}

bool SameParameters(const SANE_Parameters& a, const SANE_Parameters& b) {
    return a.format == b.format && a.last_frame == b.last_frame &&
           a.bytes_per_line == b.bytes_per_line && a.pixels_per_line == b.pixels_per_line &&
           a.lines == b.lines && a.depth == b.depth;
}

// The nearest entry of a word list (count first).
SANE_Word NearestInList(const SANE_Word* list, SANE_Word wanted) {
    // Reads the first entry unconditionally, so the list must hold at least one; InitOptions adds
    // a fallback resolution for that reason.
    SANE_Word best = list[1];
    // The strict comparison keeps the earlier entry on a tie: with 200 and 400 offered, 300 gives
    // 200. The differences are taken in 64 bits so that extreme words cannot overflow.
    for (SANE_Word i = 1; i <= list[0]; ++i)
        if (std::llabs(int64_t(list[i]) - wanted) < std::llabs(int64_t(best) - wanted))
            best = list[i];
    return best;
}

// The nearest value of a range: inside it, and on its steps when it has any.
SANE_Word NearestInRange(const SANE_Range& range, SANE_Word wanted) {
    // Clamping comes first, so the step arithmetic below starts from a value that is not below the
    // minimum.
    int64_t v = std::clamp<int64_t>(wanted, range.min, range.max);
    if (range.quant > 0) {
        const int64_t quant = range.quant;
        // Rounds to the nearest step counted from the minimum. With a range of 0 to 25 in steps of
        // 10, 25 becomes 30, which lies past the end, so one step is taken back and the result is
        // 20. With a step of 1 the value stays as it is.
        v = range.min + (v - range.min + quant / 2) / quant * quant;
        if (v > range.max)
            v -= quant;
    }
    return SANE_Word(v);
}

// A value no option of this kind can mean: a negative length or time, a
// resolution of 0 or less. It is refused rather than made the nearest one, so
// "-r 0" or "-x -10" is an error and not a scan of something else.
bool Meaningless(const SANE_Option_Descriptor& d, SANE_Word v) {
    SANE_Word lowest;
    if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
        lowest = d.constraint.range->min;
    } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
        const SANE_Word* list = d.constraint.word_list;
        // Skips the count in front, which is not a value on offer.
        lowest = *std::min_element(list + 1, list + 1 + list[0]);
    } else {
        return false;
    }
    // The lowest value on offer decides. Above zero, as for resolutions, zero and negatives are
    // refused; at zero, as for lengths and times, negatives are. Below zero, as for the focus
    // position, nothing is refused, so -100 goes on to become -64.
    return lowest > 0 ? v <= 0 : lowest == 0 && v < 0;
}

// Expects what ControlOption has checked: a value pointer that is not null, an active and settable
// option, and `*info` already cleared, since flags are only added here. A refused value leaves the
// stored one unchanged.
SANE_Status SetValue(Handle* h, OptionId id, void* value, SANE_Int* info) {
    const SANE_Option_Descriptor& d = h->descriptors[id];
    switch (d.type) {
    case SANE_TYPE_STRING: {
        const char* text = static_cast<const char*>(value);
        for (const SANE_String_Const* entry = d.constraint.string_list; *entry; ++entry) {
            // Case is ignored on input, so "gray" is accepted, but the list's spelling is stored.
            // ModeOf and a later read depend on that.
            if (strcasecmp(*entry, text) == 0) {
                std::string& target = id == kOptMode ? h->mode : h->source;
                if (target != *entry) {
                    target = *entry;
                    // A new mode changes the depth list and which options are active, so the
                    // frontend must read the descriptors again. A new source changes no
                    // descriptor.
                    if (id == kOptMode)
                        *info |= SANE_INFO_RELOAD_OPTIONS;
                }
                return SANE_STATUS_GOOD;
            }
        }
        return SANE_STATUS_INVAL;
    }
    case SANE_TYPE_BOOL: {
        SANE_Word v = *static_cast<SANE_Word*>(value);
        if (v != SANE_TRUE && v != SANE_FALSE)
            return SANE_STATUS_INVAL;
        // Toggling autofocus switches the focus position between active and inactive, which the
        // frontend sees by reloading.
        if (id == kOptAutofocus && v != h->values[id])
            *info |= SANE_INFO_RELOAD_OPTIONS;
        h->values[id] = v;
        return SANE_STATUS_GOOD;
    }
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: {
        SANE_Word v = *static_cast<SANE_Word*>(value);
        // This check must precede the search for the nearest value, which would turn a resolution
        // of 0 into the lowest one offered.
        if (Meaningless(d, v))
            return SANE_STATUS_INVAL;
        // What SANE's frontends expect: a value the option does not offer
        // becomes the nearest one it does, and the answer says so (so
        // "-y 297" on a bed of 296.9 mm scans the whole bed).
        SANE_Word stored = v;
        if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST)
            stored = NearestInList(d.constraint.word_list, v);
        else if (d.constraint_type == SANE_CONSTRAINT_RANGE)
            stored = NearestInRange(*d.constraint.range, v);
        // The caller's own buffer receives the stored value. A focus of 200 comes back as 127, and
        // a gamma of 2.8 made by SANE_FIX, 183500, comes back as 183501, both flagged as inexact.
        if (stored != v) {
            *info |= SANE_INFO_INEXACT;
            *static_cast<SANE_Word*>(value) = stored;
        }
        h->values[id] = stored;
        return SANE_STATUS_GOOD;
    }
    default:
        return SANE_STATUS_INVAL;
    }
}

// Buttons of the feeder: they talk to the scanner at once.
SANE_Status PressButton(Handle* h, OptionId id) {
    // Ejecting settles the debt that `pageLoaded` records, so the flag is cleared and the end of a
    // scan does not eject once more.
    if (id == kOptEject) {
        PMEject(0);
        h->pageLoaded = false;
        return SANE_STATUS_GOOD;
    }
    pmdriver::ExtStatus status;
    if (!pmdriver::QueryExtStatus(&status))
        return StatusForLibraryFailure(*h, "status query");
    // The jam is tested before the waiting pages, so a jammed feeder that is also empty reports
    // the jam.
    if (status.unit.jam)
        return SANE_STATUS_JAMMED;
    if (!status.unit.pagesWaiting)
        return SANE_STATUS_NO_DOCS;
    PMFeed(0);
    return SANE_STATUS_GOOD;
}

} // namespace

void InitOptions(Handle* h) {
    const DeviceContext& ctx = *h->context;
    // Describe appends, so a table built again would otherwise list its options twice.
    h->present.clear();

    // SANE requires option 0 to be the option count, so this must be the first call. Without the
    // soft-select capability, ControlOption refuses to set it.
    Describe(h, kOptCount, SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS,
             SANE_TYPE_INT, SANE_UNIT_NONE, SANE_CAP_SOFT_DETECT);

    Describe(h, kOptGroupMode, "", SANE_TITLE_SCAN_MODE, "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0);
    Describe(h, kOptMode, SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE,
             SANE_TYPE_STRING, SANE_UNIT_NONE, kSettable);
    h->descriptors[kOptMode].size = SANE_Int(MaxLength(kModeList));
    h->descriptors[kOptMode].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    h->descriptors[kOptMode].constraint.string_list = kModeList;
    h->mode = SANE_VALUE_SCAN_MODE_COLOR;

    Describe(h, kOptDepth, SANE_NAME_BIT_DEPTH, SANE_TITLE_BIT_DEPTH, SANE_DESC_BIT_DEPTH,
             SANE_TYPE_INT, SANE_UNIT_BIT, kSettable);
    // The list itself is filled in by UpdateDependents, since it depends on the mode.
    h->descriptors[kOptDepth].constraint_type = SANE_CONSTRAINT_WORD_LIST;
    h->values[kOptDepth] = 8;

    // Resolutions from the identity: positive, ascending, each once.
    const pmdriver::Identity& identity = h->scanner.identity();
    std::vector<SANE_Word> dpis(identity.resolutions.begin(), identity.resolutions.end());
    if (dpis.empty())
        dpis.push_back(ctx.nominalResolutionX > 0 ? ctx.nominalResolutionX : 300);
    // Three resolutions 100, 300 and 600 are stored as 3, 100, 300, 600.
    h->resolutionList.assign(1, SANE_Word(dpis.size()));
    h->resolutionList.insert(h->resolutionList.end(), dpis.begin(), dpis.end());
    Describe(h, kOptResolution, SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION,
             SANE_DESC_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI, kSettable);
    h->descriptors[kOptResolution].constraint_type = SANE_CONSTRAINT_WORD_LIST;
    // The descriptor points into the vector's storage, so the list must not be resized while the
    // frontend can use the option table.
    h->descriptors[kOptResolution].constraint.word_list = h->resolutionList.data();
    // 300 dpi when offered, else the nearest, as the pmscan tool chooses.
    h->values[kOptResolution] = NearestInList(h->resolutionList.data(), 300);

    Describe(h, kOptPreview, SANE_NAME_PREVIEW, SANE_TITLE_PREVIEW, SANE_DESC_PREVIEW,
             SANE_TYPE_BOOL, SANE_UNIT_NONE, kSettable);
    h->values[kOptPreview] = SANE_FALSE;

    if (h->unit != UnitKind::None) {
        const SANE_String_Const* list = h->unit == UnitKind::Feeder ? kFeederSources : kFilmSources;
        Describe(h, kOptSource, SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE,
                 SANE_DESC_SCAN_SOURCE, SANE_TYPE_STRING, SANE_UNIT_NONE, kSettable);
        h->descriptors[kOptSource].size = SANE_Int(MaxLength(list));
        h->descriptors[kOptSource].constraint_type = SANE_CONSTRAINT_STRING_LIST;
        h->descriptors[kOptSource].constraint.string_list = list;
        // A sheet feeder's pages come through the feeder unless asked otherwise.
        h->source = h->unit == UnitKind::Feeder ? list[1] : list[0];
    }

    // Geometry: the maximum area arrives in hundredths of an inch.
    const double maxXmm = double(identity.bedWidth) * kMmPerHundredth;
    const double maxYmm = double(identity.bedHeight) * kMmPerHundredth;
    // A step of 0 allows any value in the range. The geometry descriptors below keep the addresses
    // of these two ranges, so the handle must stay where it is in memory. SANE_FIX truncates, but
    // the default bottom right corner is the range's end, which PlanFrame treats as the scanner's
    // own edge, so the loss does not shorten the scan.
    h->xRange = {0, SANE_FIX(maxXmm), 0};
    h->yRange = {0, SANE_FIX(maxYmm), 0};
    Describe(h, kOptGroupGeometry, "", SANE_TITLE_GEOMETRY, "", SANE_TYPE_GROUP, SANE_UNIT_NONE,
             SANE_CAP_ADVANCED);
    const struct {
        OptionId id;
        const char *name, *title, *desc;
        const SANE_Range* range;
        SANE_Word value;
    } geometry[] = {
        {kOptTlX, SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, &h->xRange, 0},
        {kOptTlY, SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, &h->yRange, 0},
        {kOptBrX, SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, &h->xRange,
         h->xRange.max},
        {kOptBrY, SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, &h->yRange,
         h->yRange.max},
    };
    for (const auto& g : geometry) {
        Describe(h, g.id, g.name, g.title, g.desc, SANE_TYPE_FIXED, SANE_UNIT_MM, kSettable);
        h->descriptors[g.id].constraint_type = SANE_CONSTRAINT_RANGE;
        h->descriptors[g.id].constraint.range = g.range;
        h->values[g.id] = g.value;
    }

    Describe(h, kOptGroupEnhancement, "", SANE_TITLE_ENHANCEMENT, "", SANE_TYPE_GROUP,
             SANE_UNIT_NONE, 0);
    Describe(h, kOptGamma, SANE_NAME_ANALOG_GAMMA, SANE_TITLE_ANALOG_GAMMA, SANE_DESC_ANALOG_GAMMA,
             SANE_TYPE_FIXED, SANE_UNIT_NONE, kSettable);
    h->descriptors[kOptGamma].constraint_type = SANE_CONSTRAINT_WORD_LIST;
    h->descriptors[kOptGamma].constraint.word_list = kGammaList;
    // Made with the same rounding as the list, so the default equals one of its entries exactly.
    h->values[kOptGamma] = FixRounded(2.2);
    Describe(h, kOptNegative, SANE_NAME_NEGATIVE, SANE_TITLE_NEGATIVE,
             SANE_I18N("Swap black and white (lineart only)."), SANE_TYPE_BOOL, SANE_UNIT_NONE,
             kSettable);
    h->values[kOptNegative] = SANE_FALSE;

    if (h->unit == UnitKind::Film) {
        Describe(h, kOptGroupFocus, "", SANE_I18N("Focus"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0);
        Describe(h, kOptFocus, SANE_NAME_FOCUS, SANE_TITLE_FOCUS,
                 SANE_I18N("Focus position, 0 in the middle; set before each scan. After an "
                           "automatic focus it shows the position found."),
                 SANE_TYPE_INT, SANE_UNIT_NONE, kSettable);
        h->descriptors[kOptFocus].constraint_type = SANE_CONSTRAINT_RANGE;
        h->descriptors[kOptFocus].constraint.range = &kFocusRange;
        h->values[kOptFocus] = 0;
        Describe(h, kOptAutofocus, SANE_NAME_AUTOFOCUS, SANE_TITLE_AUTOFOCUS,
                 SANE_I18N("Focus automatically before each scan."), SANE_TYPE_BOOL, SANE_UNIT_NONE,
                 kSettable);
        h->values[kOptAutofocus] = SANE_FALSE;
    }

    if (h->unit == UnitKind::Feeder) {
        Describe(h, kOptGroupFeeder, "", SANE_I18N("Feeder"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE,
                 0);
        Describe(h, kOptFeed, "feed", SANE_I18N("Feed"),
                 SANE_I18N("Load the next page from the feeder to the scan position."),
                 SANE_TYPE_BUTTON, SANE_UNIT_NONE, kSettable);
        Describe(h, kOptEject, "eject", SANE_I18N("Eject"),
                 SANE_I18N("Eject the page at the scan position."), SANE_TYPE_BUTTON,
                 SANE_UNIT_NONE, kSettable);
    }
    Describe(h, kOptGroupAdvanced, "", SANE_I18N("Advanced"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE,
             SANE_CAP_ADVANCED);
    Describe(h, kOptWarmupTimeout, "warmup-timeout", SANE_I18N("Warm-up timeout"),
             SANE_I18N("How long a scan start waits for a scanner that is warming up, in "
                       "seconds (0: report it at once). pmscan.conf's warmup-timeout line sets "
                       "the default."),
             SANE_TYPE_INT, SANE_UNIT_NONE, kSettable | SANE_CAP_ADVANCED);
    h->descriptors[kOptWarmupTimeout].constraint_type = SANE_CONSTRAINT_RANGE;
    h->descriptors[kOptWarmupTimeout].constraint.range = &kWarmupRange;
    // A default outside 0 to 3600 is brought inside, so the stored value fits the range just
    // given.
    h->values[kOptWarmupTimeout] = std::clamp(h->defaultWarmupTimeout, 0, kMaxWarmupTimeout);
    // Must follow the Describe calls, which overwrite the capabilities this sets, and the default
    // values, from which it works.
    UpdateDependents(h);
}

SANE_Status ControlOption(Handle* h, SANE_Int option, SANE_Action action, void* value,
                          SANE_Int* info) {
    SANE_Int scratch = 0;
    if (!info)
        info = &scratch;
    *info = 0;
    // The sign is tested first because a negative number cast to an unsigned size would be huge.
    if (option < 0 || std::size_t(option) >= h->present.size())
        return SANE_STATUS_INVAL;
    // Option numbers and ids part ways when a model lacks an option. Without an option unit there
    // is no source, so number 6 is the geometry group, whose id is 7.
    const OptionId id = h->present[std::size_t(option)];
    const SANE_Option_Descriptor& d = h->descriptors[id];
    if (d.type == SANE_TYPE_GROUP)
        return SANE_STATUS_INVAL;
    // Buttons carry no value, so a null pointer is accepted for them alone.
    if (d.type != SANE_TYPE_BUTTON && !value)
        return SANE_STATUS_INVAL;

    if (action == SANE_ACTION_GET_VALUE) {
        if (d.type == SANE_TYPE_BUTTON)
            return SANE_STATUS_INVAL;
        if (id == kOptCount) {
            *static_cast<SANE_Word*>(value) = SANE_Word(h->present.size());
        } else if (d.type == SANE_TYPE_STRING) {
            const std::string& text = id == kOptMode ? h->mode : h->source;
            std::memcpy(value, text.c_str(), text.size() + 1); // size() < d.size
        } else {
            *static_cast<SANE_Word*>(value) = h->values[id];
        }
        return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE)
        return SANE_STATUS_UNSUPPORTED; // no option has an automatic value
    if (!SANE_OPTION_IS_SETTABLE(d.cap) || !SANE_OPTION_IS_ACTIVE(d.cap))
        return SANE_STATUS_INVAL;
    // During a scan the acquisition thread may be the one calling the library, so a button must
    // not call it from here, and the values must keep matching the frame being read.
    if (h->scanning)
        return SANE_STATUS_DEVICE_BUSY;
    if (d.type == SANE_TYPE_BUTTON)
        return PressButton(h, id);

    // Parameters depend on several options at once, so the frame is planned before and after the
    // change and the results compared. Switching the depth from 8 to 16 in a colour preview, for
    // example, leaves them equal and raises no flag.
    const SANE_Parameters before = PlanFrame(*h).params;
    SANE_Status status = SetValue(h, id, value, info);
    if (status != SANE_STATUS_GOOD)
        return status;
    UpdateDependents(h);
    if (!SameParameters(before, PlanFrame(*h).params))
        *info |= SANE_INFO_RELOAD_PARAMS;
    return SANE_STATUS_GOOD;
}

// Works from the current values and leaves the handle unchanged, so ControlOption can call it
// twice for each setting. The handle needs its context and a built option table.
Frame PlanFrame(const Handle& h) {
    const DeviceContext& ctx = *h.context;
    Frame f;
    f.mode = ModeOf(h.mode);
    f.preview = h.values[kOptPreview] == SANE_TRUE;
    f.dpi = h.values[kOptResolution];
    // In lineart UpdateDependents has set the depth to 1, so this is false there.
    const bool deep = h.values[kOptDepth] == 16;
    switch (f.mode) {
    case Mode::Lineart:
        f.pixelType = PM_PIXEL_MONO2;
        f.depth = 1;
        break;
    case Mode::Gray:
        f.pixelType = deep ? PM_PIXEL_MONO4096 : PM_PIXEL_MONO256;
        f.depth = deep ? 16 : 8;
        break;
    case Mode::Color:
        f.pixelType = deep ? PM_PIXEL_SUPERCOLOR : PM_PIXEL_TRUECOLOR;
        // A preview of 48-bit colour comes as 8 bits per sample.
        f.depth = deep && !f.preview ? 16 : 8;
        break;
    }

    // The host library plans the area as it does for the tool and the
    // server, so all scan the same pixels. A bottom or right edge at the
    // range's end means the scanner's own edge; an area past the bed is
    // brought to its edges, and one past what the scanner delivers at this
    // resolution is clipped there (the parameters say so).
    pmdriver::Region region;
    region.unit = pmdriver::LengthUnit::Millimetre;
    // The corners may come in either order: edges at 50 and 10 mm give a start of 10 and a length
    // of 40. A length of -1 stands for everything up to the scanner's edge. The end is compared as
    // fixed-point words, so a value clamped to the range's maximum matches it exactly.
    auto span = [](SANE_Word a, SANE_Word b, SANE_Word rangeMax, double* start, double* length) {
        const SANE_Word lo = std::min(a, b), hi = std::max(a, b);
        *start = SANE_UNFIX(lo);
        *length = hi >= rangeMax ? -1 : SANE_UNFIX(hi - lo);
    };
    span(h.values[kOptTlX], h.values[kOptBrX], h.xRange.max, &region.left, &region.width);
    span(h.values[kOptTlY], h.values[kOptBrY], h.yRange.max, &region.top, &region.height);
    f.area = pmdriver::PlanArea(pmdriver::BedOf(ctx), region, f.dpi, pmdriver::Fit::Clip);
    f.valid = f.area.ok();
    // A refused area still gets one pixel by one line, so the parameters stay well formed while
    // the user is changing the corners one at a time.
    f.width = f.valid ? f.area.width : 1;
    f.height = f.valid ? f.area.height : 1;

    SANE_Parameters& p = f.params;
    p.format = f.mode == Mode::Color ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    p.last_frame = SANE_TRUE;
    p.lines = f.height;
    p.depth = f.depth;
    p.pixels_per_line = f.width;
    const int channels = f.mode == Mode::Color ? 3 : 1;
    // Lineart packs eight pixels to a byte and rounds up: 2550 pixels take 319 bytes. The same
    // width takes 7650 bytes in 8-bit colour and 15300 in 16-bit colour.
    p.bytes_per_line = f.depth == 1 ? (f.width + 7) / 8 : f.width * channels * (f.depth / 8);
    return f;
}

} // namespace pmsane
