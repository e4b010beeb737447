/*
 * Shares one fontconfig set among all threads. Setting it or calling FontsChanged bumps a
 * generation counter. ThreadFontMap compares that counter with the generation stored in the
 * calling thread's own map, and when they differ it builds a new map and applies the set under the
 * mutex.
 */
#include "ui/font_config.h"

#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <atomic>
#include <mutex>

namespace ui {
namespace {

std::mutex g_mutex;
FcConfig* g_config = nullptr;
// Starts at 1 so that a new ThreadMap, whose generation is 0, always builds its first map.
std::atomic<unsigned> g_generation{1};

struct ThreadMap {
  PangoFontMap* map = nullptr;
  unsigned generation = 0;
  ~ThreadMap() {
    if (map != nullptr) g_object_unref(map);
  }
};

}  // namespace

void SetPrivateFontConfig(FcConfig* config) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Taking the reference before destroying the old set keeps the set alive when the one already
  // held is handed in again.
  if (config != nullptr) FcConfigReference(config);
  if (g_config != nullptr) FcConfigDestroy(g_config);
  g_config = config;
  g_generation.fetch_add(1);
}

void FontsChanged() { g_generation.fetch_add(1); }

PangoFontMap* ThreadFontMap() {
  thread_local ThreadMap current;
  const unsigned generation = g_generation.load();
  if (current.map == nullptr || current.generation != generation) {
    if (current.map != nullptr) g_object_unref(current.map);
    current.map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_config != nullptr && PANGO_IS_FC_FONT_MAP(current.map)) {
      pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(current.map), g_config);
    }
    current.generation = generation;
  }
  return current.map;
}

}  // namespace ui
