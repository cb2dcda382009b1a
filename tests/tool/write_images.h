// Drives a writer through whole images, as the scan command does, for the
// writer tests.
#pragma once

#include <cstdint>
#include <string>

#include "output/image_writer.h"

namespace tooltest {

// `pages` images of `info`; row y of page p is rowAt(y, p). False, with the
// writer's reason in *error, on the first failure.
template <typename RowAt>
bool WriteImages(pmtool::ImageWriter& writer, const pmtool::ImageInfo& info, int pages, RowAt rowAt,
                 std::string* error) {
    for (int page = 0; page < pages; ++page) {
        if (!writer.BeginImage(info))
            return *error = writer.error(), false;
        for (uint32_t y = 0; y < info.height; ++y)
            if (!writer.WriteRow(rowAt(y, page)))
                return *error = writer.error(), false;
        if (!writer.EndImage())
            return *error = writer.error(), false;
    }
    if (!writer.Finish())
        return *error = writer.error(), false;
    return true;
}

} // namespace tooltest
