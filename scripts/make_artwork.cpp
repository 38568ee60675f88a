// Draws the launcher's two built-in pictures and writes them at their fixed byte sizes:
//   default_background.jpg  baseline JPEG, 2557 x 1434, exactly 435,083 bytes
//   default_logo.png        8-bit RGBA PNG, 129 x 112, exactly 20,680 bytes
// The page's boot record carries them as data URLs, so their sizes fix the record's size. Each picture
// is encoded as well as fits below its size and then padded: the JPEG with comment segments after its
// JFIF header, the PNG with a tEXt chunk before IEND. The output is the same on every run.
//
// Build and run from the repository root:
//   g++ -O2 -std=c++20 scripts/make_artwork.cpp -o /tmp/make_artwork && /tmp/make_artwork frontend/user/images
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#define STB_PERLIN_IMPLEMENTATION
#include <stb/stb_perlin.h>

namespace {

constexpr int kBackgroundWidth = 2557;
constexpr int kBackgroundHeight = 1434;
constexpr size_t kBackgroundBytes = 435083;
constexpr int kLogoWidth = 129;
constexpr int kLogoHeight = 112;
constexpr size_t kLogoBytes = 20680;

using Bytes = std::vector<unsigned char>;

struct Colour {
  float r, g, b;
};

Colour mix(Colour a, Colour b, float t) {
  t = std::clamp(t, 0.0F, 1.0F);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Colour add(Colour a, Colour b, float k) { return {a.r + b.r * k, a.g + b.g * k, a.b + b.b * k}; }

float smoothstep(float e0, float e1, float x) {
  float t = std::clamp((x - e0) / (e1 - e0), 0.0F, 1.0F);
  return t * t * (3 - 2 * t);
}

// A small integer hash for star placement and dithering.
uint32_t hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

float unit_hash(uint32_t x) { return static_cast<float>(hash(x) & 0xFFFFFF) / static_cast<float>(0xFFFFFF); }

// Height of a mountain ridge at horizontal position u (0..1), as a fraction of the picture height
// from the top.
float ridge(float u, float base, float amplitude, float scale, int seed) {
  float n = stb_perlin_ridge_noise3(u * scale, static_cast<float>(seed) * 7.31F, 0.5F, 2.0F, 0.5F, 1.0F, 5);
  float slow = stb_perlin_noise3_seed(u * scale * 0.35F, 1.7F, static_cast<float>(seed), 0, 0, 0, seed);
  return base - amplitude * (0.55F * n + 0.45F * slow);
}

// A night valley under a large pale moon: sky, stars, four mountain ranges fading into mist, a keep
// with lit windows on the nearest crest, and a vignette that keeps the left side dark for the page.
std::vector<unsigned char> draw_background() {
  const int w = kBackgroundWidth;
  const int h = kBackgroundHeight;
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);

  const Colour sky_top{8, 10, 22};
  const Colour sky_mid{24, 22, 52};
  const Colour sky_horizon{70, 48, 86};
  const Colour moon_glow{150, 170, 220};
  const Colour moon_colour{236, 232, 214};
  const float moon_x = 0.70F * w;
  const float moon_y = 0.27F * h;
  const float moon_r = 0.075F * h;

  struct Range {
    float base, amplitude, scale;
    int seed;
    Colour colour;
    float mist;
  };
  const std::array<Range, 4> ranges{{
      {0.58F, 0.20F, 2.2F, 3, {44, 40, 78}, 0.55F},
      {0.68F, 0.18F, 3.1F, 7, {30, 28, 58}, 0.40F},
      {0.80F, 0.16F, 4.3F, 11, {18, 18, 38}, 0.25F},
      {0.92F, 0.14F, 5.9F, 17, {9, 10, 20}, 0.10F},
  }};

  // The keep stands on the nearest range near the picture's right third.
  const float keep_u = 0.82F;
  const float keep_top = ridge(keep_u, ranges[3].base, ranges[3].amplitude, ranges[3].scale, ranges[3].seed);

  for (int y = 0; y < h; ++y) {
    const float v = static_cast<float>(y) / h;
    for (int x = 0; x < w; ++x) {
      const float u = static_cast<float>(x) / w;
      Colour c = v < 0.45F ? mix(sky_top, sky_mid, v / 0.45F) : mix(sky_mid, sky_horizon, (v - 0.45F) / 0.3F);

      // Thin clouds drifting across the sky.
      float cloud = stb_perlin_fbm_noise3(u * 3.0F, v * 9.0F, 2.5F, 2.0F, 0.5F, 5);
      cloud = smoothstep(0.05F, 0.6F, cloud) * smoothstep(0.05F, 0.35F, v) * (1 - smoothstep(0.45F, 0.6F, v));
      c = mix(c, Colour{60, 56, 96}, cloud * 0.45F);

      // Moon and its halo.
      const float dx = static_cast<float>(x) - moon_x;
      const float dy = static_cast<float>(y) - moon_y;
      const float d = std::sqrt(dx * dx + dy * dy);
      c = add(c, moon_glow, 0.22F * std::exp(-d / (moon_r * 3.0F)));
      c = add(c, moon_glow, 0.10F * std::exp(-d / (moon_r * 9.0F)));
      const float disc = 1 - smoothstep(moon_r - 1.5F, moon_r + 1.5F, d);
      if (disc > 0) {
        float crater = stb_perlin_fbm_noise3(dx / moon_r * 2.2F, dy / moon_r * 2.2F, 9.0F, 2.0F, 0.5F, 4);
        Colour surface = mix(moon_colour, Colour{190, 186, 176}, 0.5F + 0.5F * crater);
        c = mix(c, surface, disc);
      }

      // Stars: sparse, brighter towards the top, hidden by the moon's glow and the clouds.
      if (v < 0.6F) {
        const uint32_t cell = static_cast<uint32_t>(y) * 131071U + static_cast<uint32_t>(x);
        const float s = unit_hash(cell);
        if (s > 0.9986F) {
          float bright = (s - 0.9986F) / 0.0014F * (1 - v / 0.6F) * (1 - cloud) * smoothstep(moon_r * 2, moon_r * 6, d);
          c = add(c, Colour{255, 250, 235}, 0.8F * bright);
        }
      }

      // Mountain ranges, far to near, each with mist at its foot.
      for (const Range& r : ranges) {
        const float top = ridge(u, r.base, r.amplitude, r.scale, r.seed);
        if (v >= top) {
          const float depth = std::clamp((v - top) / 0.25F, 0.0F, 1.0F);
          Colour rock = mix(r.colour, Colour{r.colour.r * 0.6F, r.colour.g * 0.6F, r.colour.b * 0.7F}, depth);
          // Moonlight on the slopes that face the moon.
          const float lit = std::max(0.0F, 1 - std::abs(u - 0.70F) * 2.2F) * (1 - depth);
          rock = add(rock, Colour{40, 44, 70}, 0.35F * lit);
          // A thin edge of moonlight along the crest.
          rock = add(rock, Colour{120, 130, 190}, 0.35F * lit * std::exp(-(v - top) / 0.0025F));
          c = mix(c, rock, smoothstep(top, top + 0.0015F, v));
        }
        const float mist_band = std::exp(-std::pow((v - (r.base + 0.015F)) / 0.035F, 2.0F));
        const float drift =
            0.6F + 0.4F * stb_perlin_fbm_noise3(u * 6.0F, v * 4.0F, static_cast<float>(r.seed), 2.0F, 0.5F, 3);
        c = mix(c, Colour{96, 98, 140}, r.mist * mist_band * drift * 0.55F);
      }

      // The keep: a tower, two lower walls and lit windows.
      const float kx = (u - keep_u) * w / h;
      const bool tower = std::abs(kx) < 0.012F && v > keep_top - 0.11F;
      const bool spire = std::abs(kx) < 0.012F * std::max(0.0F, (v - (keep_top - 0.16F)) / 0.05F) &&
                         v > keep_top - 0.16F && v <= keep_top - 0.11F;
      const bool walls = std::abs(kx) < 0.045F && v > keep_top - 0.045F;
      const bool turret = std::abs(std::abs(kx) - 0.045F) < 0.007F && v > keep_top - 0.07F;
      // It stands on the crest: nothing of it below the nearest range's top.
      const float ground = ridge(u, ranges[3].base, ranges[3].amplitude, ranges[3].scale, ranges[3].seed);
      const bool above_ground = v < std::max(ground, keep_top) + 0.004F;
      if ((tower || spire || walls || turret) && above_ground) {
        c = Colour{7, 8, 16};
        const bool window_col = std::abs(kx) < 0.004F || std::abs(std::abs(kx) - 0.028F) < 0.003F;
        const float wy = (keep_top - v) / 0.02F;
        const bool window_row = std::fmod(std::abs(wy), 1.0F) < 0.35F && wy > 0.6F && wy < 4.8F;
        if (window_col && window_row && (tower || std::abs(kx) > 0.02F)) c = Colour{255, 176, 84};
      }
      // Warm glow around the windows.
      const float keep_d = std::sqrt(kx * kx + std::pow(v - (keep_top - 0.04F), 2.0F));
      c = add(c, Colour{255, 150, 70}, 0.10F * std::exp(-keep_d / 0.03F));

      // Vignette, darker on the left where the page puts its panels.
      const float vx = u - 0.62F;
      const float vy = v - 0.45F;
      const float vignette = 1 - 0.55F * smoothstep(0.25F, 0.95F, std::sqrt(vx * vx * 1.2F + vy * vy * 1.6F));
      const float left = 0.65F + 0.35F * smoothstep(0.0F, 0.55F, u);
      const float k = vignette * left;

      // A little ordered noise against banding in the gradients.
      const float dither = (unit_hash(static_cast<uint32_t>(x * 7919 + y * 104729)) - 0.5F) * 1.5F;
      const size_t i = (static_cast<size_t>(y) * w + x) * 3;
      rgb[i + 0] = static_cast<unsigned char>(std::clamp(c.r * k + dither, 0.0F, 255.0F));
      rgb[i + 1] = static_cast<unsigned char>(std::clamp(c.g * k + dither, 0.0F, 255.0F));
      rgb[i + 2] = static_cast<unsigned char>(std::clamp(c.b * k + dither, 0.0F, 255.0F));
    }
  }
  return rgb;
}

// Distance from p to the segment a-b.
float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  const float vx = bx - ax;
  const float vy = by - ay;
  const float t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0F, 1.0F);
  const float dx = px - (ax + vx * t);
  const float dy = py - (ay + vy * t);
  return std::sqrt(dx * dx + dy * dy);
}

// Signed distance to a hexagon of circumradius r with a vertex at the top (negative inside).
float hexagon_distance(float x, float y, float r) {
  // Rotate so that the flat sides are left and right.
  const float kx = -0.866025404F;
  const float ky = 0.5F;
  const float kz = 0.577350269F;
  float px = std::abs(y);
  float py = std::abs(x);
  const float dot = std::min(kx * px + ky * py, 0.0F);
  px -= 2 * dot * kx;
  py -= 2 * dot * ky;
  const float rr = r * 0.866025404F;
  px -= std::clamp(px, -kz * rr, kz * rr);
  py -= rr;
  return std::sqrt(px * px + py * py) * (py < 0 ? -1.0F : 1.0F);
}

// The emblem: a hexagonal shield with a gold rim over a deep blue field, and a bright angular "K"
// rune inside with a soft glow; transparent outside the shield.
std::vector<unsigned char> draw_logo() {
  const int w = kLogoWidth;
  const int h = kLogoHeight;
  std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4);
  const float cx = (w - 1) / 2.0F;
  const float cy = (h - 1) / 2.0F;
  const float radius = 54.0F;

  const Colour field_top{34, 52, 104};
  const Colour field_bottom{12, 18, 44};
  const Colour rim_light{255, 222, 140};
  const Colour rim_dark{176, 118, 40};
  const Colour rune{236, 244, 255};
  const Colour rune_glow{110, 170, 255};

  // Quantises a channel to steps of 4 on flat areas so that the PNG stays within its size.
  auto quant = [](float value) {
    return static_cast<unsigned char>(std::clamp(std::round(value / 4) * 4, 0.0F, 255.0F));
  };

  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float px = static_cast<float>(x) - cx;
      const float py = static_cast<float>(y) - cy;
      const float d = hexagon_distance(px, py, radius);
      const float alpha = 1 - smoothstep(-0.75F, 0.75F, d);
      Colour c = mix(field_top, field_bottom, (py + radius) / (2 * radius));

      // Inner bevel line and the gold rim.
      const float rim = 1 - smoothstep(5.0F, 6.5F, -d);
      const Colour gold = mix(rim_light, rim_dark, (py + radius) / (2 * radius) + 0.15F * px / radius);
      const float inner_line = std::exp(-std::pow((-d - 10.0F) / 0.9F, 2.0F));
      c = mix(c, gold, std::max(rim, inner_line * 0.7F));

      // The rune: a stem and two arms meeting left of the centre.
      const float s = 1.0F;
      float rd = segment_distance(px, py, -14 * s, -26 * s, -14 * s, 26 * s);
      rd = std::min(rd, segment_distance(px, py, -12 * s, 2 * s, 16 * s, -26 * s));
      rd = std::min(rd, segment_distance(px, py, -4 * s, -6 * s, 18 * s, 26 * s));
      const float stroke = 1 - smoothstep(4.0F, 5.2F, rd);
      const float glow = std::exp(-std::max(0.0F, rd - 4.0F) / 5.0F) * (1 - rim);
      c = add(c, rune_glow, 0.45F * glow);
      c = mix(c, rune, stroke);

      const size_t i = (static_cast<size_t>(y) * w + x) * 4;
      rgba[i + 0] = quant(c.r);
      rgba[i + 1] = quant(c.g);
      rgba[i + 2] = quant(c.b);
      rgba[i + 3] = static_cast<unsigned char>(std::clamp(std::round(alpha * 255), 0.0F, 255.0F));
    }
  }
  return rgba;
}

void collect(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

Bytes encode_jpeg(const std::vector<unsigned char>& rgb, int quality) {
  Bytes out;
  if (!stbi_write_jpg_to_func(collect, &out, kBackgroundWidth, kBackgroundHeight, 3, rgb.data(), quality)) {
    std::fprintf(stderr, "JPEG encoding failed\n");
    std::exit(1);
  }
  return out;
}

// Pads a JPEG to `target` bytes with comment segments (FF FE, length, text) after the JFIF header.
Bytes pad_jpeg(Bytes jpeg, size_t target) {
  // SOI (2 bytes), then the APP0 segment: marker (2) and its length field.
  const size_t app0_end = 4 + (static_cast<size_t>(jpeg[4]) << 8 | jpeg[5]);
  size_t missing = target - jpeg.size();
  Bytes segments;
  const std::string text = "Korvex launcher background. ";
  while (missing > 0) {
    // A segment is 4 bytes of marker and length plus up to 65533 bytes of text; never leave a
    // remainder smaller than an empty segment.
    size_t payload = std::min<size_t>(missing - 4, 65533);
    if (missing - (payload + 4) > 0 && missing - (payload + 4) < 4) payload -= 4;
    const size_t length = payload + 2;
    segments.push_back(0xFF);
    segments.push_back(0xFE);
    segments.push_back(static_cast<unsigned char>(length >> 8));
    segments.push_back(static_cast<unsigned char>(length & 0xFF));
    for (size_t i = 0; i < payload; ++i) segments.push_back(static_cast<unsigned char>(text[i % text.size()]));
    missing -= payload + 4;
  }
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(app0_end), segments.begin(), segments.end());
  return jpeg;
}

uint32_t crc32(const unsigned char* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFU;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return crc ^ 0xFFFFFFFFU;
}

void put_u32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// Pads a PNG to `target` bytes with one tEXt chunk ("Comment") placed before IEND.
Bytes pad_png(Bytes png, size_t target) {
  const std::string keyword = "Comment";
  const size_t overhead = 12 + keyword.size() + 1;  // length, type, CRC; keyword and its NUL
  const size_t text_size = target - png.size() - overhead;
  const std::string phrase = "Korvex launcher emblem. ";
  Bytes data(keyword.begin(), keyword.end());
  data.push_back(0);
  for (size_t i = 0; i < text_size; ++i) data.push_back(static_cast<unsigned char>(phrase[i % phrase.size()]));
  Bytes chunk;
  put_u32(chunk, static_cast<uint32_t>(data.size()));
  const size_t type_at = chunk.size();
  for (char ch : std::string("tEXt")) chunk.push_back(static_cast<unsigned char>(ch));
  chunk.insert(chunk.end(), data.begin(), data.end());
  put_u32(chunk, crc32(chunk.data() + type_at, chunk.size() - type_at));
  // IEND is the last 12 bytes.
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return png;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";

  const auto background = draw_background();
  // The best quality whose JPEG leaves room for at least one empty comment segment.
  Bytes jpeg;
  int chosen = 0;
  for (int quality = 100; quality >= 1; --quality) {
    jpeg = encode_jpeg(background, quality);
    if (jpeg.size() + 4 <= kBackgroundBytes) {
      chosen = quality;
      break;
    }
  }
  if (chosen == 0) {
    std::fprintf(stderr, "the background does not fit in %zu bytes\n", kBackgroundBytes);
    return 1;
  }
  std::printf("background: quality %d, %zu bytes before padding\n", chosen, jpeg.size());
  jpeg = pad_jpeg(std::move(jpeg), kBackgroundBytes);
  write_file(folder + "/default_background.jpg", jpeg);

  const auto logo = draw_logo();
  stbi_write_png_compression_level = 9;
  Bytes png;
  if (!stbi_write_png_to_func(collect, &png, kLogoWidth, kLogoHeight, 4, logo.data(), kLogoWidth * 4)) {
    std::fprintf(stderr, "PNG encoding failed\n");
    return 1;
  }
  std::printf("logo: %zu bytes before padding\n", png.size());
  if (png.size() + 20 > kLogoBytes) {
    std::fprintf(stderr, "the logo does not fit in %zu bytes\n", kLogoBytes);
    return 1;
  }
  png = pad_png(std::move(png), kLogoBytes);
  write_file(folder + "/default_logo.png", png);
  return 0;
}
