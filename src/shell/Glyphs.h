#pragma once
// The small pictures of buttons and windows, drawn in code.

#include <QIcon>
#include <vector>

namespace qordex::shell {

enum class GlyphKind { App, Clear, Save, Tool };

// `letter` and `hue` distinguish the tool buttons (GlyphKind::Tool).  The
// App glyph is the program's icon, the one its desktop entry shows.
QIcon Glyph(GlyphKind kind, QChar letter = {}, int hue = 210);

// The sizes, in pixels, at which the program's icon is drawn.
const std::vector<int>& AppIconSizes();

} // namespace qordex::shell
