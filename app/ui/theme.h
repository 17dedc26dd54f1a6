// The application theme: Light, Dark, or System (following the apps mode).
//
// The choice is the integer under the settings key "selectedTheme" (0 System,
// 1 Light, 2 Dark); a missing key follows the apps mode at every call without
// saving anything. Applying a theme installs the fonts (once), the window icon,
// the palette, the style sheet made from the template resource with its colour
// tokens replaced, and the dark flag of every registered frameless window.
#pragma once

#include <utility>
#include <vector>

class QPalette;
class QString;

enum ThemeKind : int {
    THEME_SYSTEM = 0,
    THEME_LIGHT = 1,
    THEME_DARK = 2,
};

// Whether apps (IsAppsThemeDark) or the shell (IsSystemThemeDark) use the dark
// mode: the personalisation values of the current user's registry store when
// present (0 means dark), else whether the application palette's Window colour
// is dark (false without an application).
bool IsAppsThemeDark();
bool IsSystemThemeDark();

// Applies the theme saved under "selectedTheme", or the apps mode's.
void ApplySavedTheme();

namespace Utilities {
// Applies a theme kind (0, 1 or 2); other kinds are logged and change nothing.
void ApplyAppTheme(int kind);
} // namespace Utilities

// The palette of the light or the dark theme.
QPalette MakeThemePalette(bool dark);

// The style-sheet tokens ("@BG@" ...) and their colours for a theme, in
// ascending order of the token text.
const std::vector<std::pair<const char *, const char *>> &ThemeTokens(bool dark);
// The template with every token replaced by the theme's colour.
QString ReplaceThemeTokens(const QString &sheet, bool dark);

// The resource paths the theme uses.
inline constexpr char kThemeTemplatePath[] = ":/themes/theme_template.qss";
inline constexpr char kIconLightPath[] = ":/images/icon256.png";
inline constexpr char kIconDarkPath[] = ":/images/icon256-dark.png";
