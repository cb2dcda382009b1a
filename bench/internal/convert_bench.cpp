// Throughput of every output conversion and of the line assembler over one
// 10,200-pixel line (an 8.5-inch line at 1200 dpi). Each case is followed by
// "<case>/memcpy", a plain copy of the same number of output bytes, so the
// bytes_per_second of the two can be compared directly.
//
// An internal benchmark: the kernels have no public entry, so unlike every
// other host-side program it includes the library's own headers (the layer
// check allows that below bench/internal/ only).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "assembly/image_construct.h"
#include "convert/colour_matrix.h"
#include "convert/scanutil.h"
#include "convert/vector_dispatch.h"

namespace {

using namespace pmscan;

constexpr uint32_t kWidth = 10200;

// Source planes big enough for every format (two bytes per sample), filled
// with varied bytes, and one output line of up to six bytes per pixel.
struct Buffers {
    std::vector<uint8_t> planes[3];
    std::vector<uint8_t> out;
    Buffers() : out(6 * kWidth + 16) {
        uint32_t x = 0x12345678u;
        for (auto& p : planes) {
            p.resize(6 * kWidth);
            for (uint8_t& b : p) {
                x = x * 1664525u + 1013904223u;
                b = uint8_t(x >> 24);
            }
        }
    }
    RawLine Line(int32_t count, uint32_t planeBytes) const {
        return RawLine{count, planes[0].data(), planes[1].data(), planes[2].data(), planeBytes};
    }
};

Buffers& Bufs() {
    static Buffers b;
    return b;
}

void Register(const std::string& name, uint32_t outBytes, std::function<void()> run) {
    benchmark::RegisterBenchmark(name.c_str(), [outBytes, run](benchmark::State& st) {
        for (auto _ : st) {
            run();
            benchmark::ClobberMemory();
        }
        st.SetBytesProcessed(int64_t(st.iterations()) * outBytes);
    });
    benchmark::RegisterBenchmark((name + "/memcpy").c_str(), [outBytes](benchmark::State& st) {
        Buffers& b = Bufs();
        for (auto _ : st) {
            std::memcpy(b.out.data(), b.planes[0].data(), outBytes);
            benchmark::ClobberMemory();
        }
        st.SetBytesProcessed(int64_t(st.iterations()) * outBytes);
    });
}

void RegisterConversions() {
    Buffers& b = Bufs();
    uint8_t* dst = b.out.data();
    const uint32_t room = uint32_t(b.out.size());
    constexpr int32_t w = int32_t(kWidth); // a constant: used, not captured

    Register("Pix2Mono", kWidth / 8, [&b, dst, room] {
        Scanutil::Pix2Mono(b.Line(kWidth / 8, kWidth / 8), dst, room, 0, 1);
    });
    Register("Pix16Mono", kWidth / 2,
             [&b, dst, room] { Scanutil::Pix16Mono(b.Line(w, kWidth / 2), dst, room, 0); });
    Register("Pix256MonoFinal", kWidth,
             [&b, dst, room] { Scanutil::Pix256MonoFinal(b.Line(w, kWidth), dst, room, 0, 0); });
    Register("Pix256MonoPreview", kWidth,
             [&b, dst, room] { Scanutil::Pix256MonoPreview(b.Line(w, kWidth), dst, room, 0); });
    Register("Pix4096Mono", 2 * kWidth,
             [&b, dst, room] { Scanutil::Pix4096Mono(b.Line(w, 2 * kWidth), dst, room, 0, 0); });
    Register("Pix16Color", kWidth / 2,
             [&b, dst, room] { Scanutil::Pix16Color(b.Line(w, kWidth / 8), dst, room, 1, 0); });
    Register("Pix256Color", kWidth,
             [&b, dst, room] { Scanutil::Pix256Color(b.Line(w, kWidth / 2), dst, room, 1, 0); });
    Register("PixTrueColor", 3 * kWidth,
             [&b, dst, room] { Scanutil::PixTrueColor(b.Line(w, kWidth), dst, room, 1, 0, 0); });
    Register("Pix4096Color", 2 * kWidth, [&b, dst, room] {
        Scanutil::Pix4096Color(b.Line(w, 3 * kWidth / 2), dst, room, 1, 0, 0);
    });
    Register("PixSuperColor", 6 * kWidth, [&b, dst, room] {
        Scanutil::PixSuperColor(b.Line(w, 2 * kWidth), dst, room, 1, 0, 0, 0);
    });
    Register("PixSuperColor/preview", 3 * kWidth, [&b, dst, room] {
        Scanutil::PixSuperColor(b.Line(w, kWidth), dst, room, 1, 0, 0, 1);
    });
}

// One store and one fetch per line, as the acquisition loop does once the
// rings are full. The assemblers live for the whole run.
void RegisterAssembler() {
    Buffers& b = Bufs();
    uint8_t* dst = b.out.data();
    const uint32_t room = uint32_t(b.out.size());

    static const ImageConstructParams byte24{int32_t(kWidth), 24, 8, 0, 0, 5};
    static const ImageConstructParams byte36{int32_t(kWidth), 36, 8, 0, 0, 5};
    static ImageConstruct pixel24(&byte24), lines24(&byte24), pixel36(&byte36);

    Register("ImageConstruct/SetDataByte24", 3 * kWidth, [&b, dst, room] {
        pixel24.SetDataByte(b.planes[0].data(), 3 * kWidth);
        pixel24.GetData(dst, room);
    });
    Register("ImageConstruct/SetDataLine24", 3 * kWidth, [&b, dst, room] {
        lines24.SetDataLine(b.planes[0].data(), b.planes[1].data(), b.planes[2].data(), kWidth);
        lines24.GetData(dst, room);
    });
    Register("ImageConstruct/SetDataByte36", 6 * kWidth, [&b, dst, room] {
        pixel36.SetDataByte(b.planes[0].data(), 6 * kWidth);
        pixel36.GetData(dst, room);
    });
    Register("ImageConstruct/SetDataByte24+correction", 3 * kWidth, [&b, dst, room] {
        static const int32_t matrix[9] = {1172, -72, -76, -72, 1128, -32, -8, -368, 1400};
        static const colour::Correction correction{matrix, 2};
        pixel24.SetDataByte(b.planes[0].data(), 3 * kWidth);
        pixel24.GetData(dst, room, &correction);
    });
}

// The passes of a realigned colour line on their own.
void RegisterKernels() {
    Buffers& b = Bufs();
    uint8_t* dst = b.out.data();
    static const int32_t matrix[9] = {1172, -72, -76, -72, 1128, -32, -8, -368, 1400};
    static const colour::Correction correction{matrix, 2};
    Register("kernel/Split3Lines", 3 * kWidth, [&b] {
        vector::Split3Lines<1>(b.planes[0].data(), b.planes[1].data(), b.planes[2].data(),
                               b.out.data(), kWidth);
    });
    Register("kernel/Interleave3Lines", 3 * kWidth, [&b, dst] {
        vector::Interleave3Lines<1>(dst, b.planes[0].data(), b.planes[1].data(), b.planes[2].data(),
                                    kWidth);
    });
    Register("kernel/InterleaveCorrected", 3 * kWidth, [&b, dst] {
        colour::InterleaveCorrected(dst, b.planes[0].data(), b.planes[1].data(), b.planes[2].data(),
                                    kWidth, correction);
    });
    Register("kernel/CorrectLine", 3 * kWidth,
             [dst] { colour::CorrectLine(dst, kWidth, correction); });
}

} // namespace

int main(int argc, char** argv) {
    RegisterConversions();
    RegisterAssembler();
    RegisterKernels();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
