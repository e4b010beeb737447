#pragma once
// The fonts the kit's text sees. By default fontconfig's own set (the
// system's fonts); start-up may hand the kit a private set instead (the
// embedded fonts added for this process only, with the layouts' family names
// mapped onto them), as the window kit searched its private font collection
// first.
//
// Threads: any. Each thread draws with a font map of its own, made anew after
// the set changed.
#include <fontconfig/fontconfig.h>
#include <pango/pango.h>

namespace ui {

// The kit takes a reference to `config` (null: fontconfig's current set).
void SetPrivateFontConfig(FcConfig* config);
// The process's font list changed (fonts added to or removed from
// fontconfig's current set, as WM_FONTCHANGE tells windows): every thread
// draws with a fresh font map from its next text on.
void FontsChanged();
// The calling thread's font map for the set now in force; owned by the kit.
[[nodiscard]] PangoFontMap* ThreadFontMap();

}  // namespace ui
