#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>

#include "app/view/player_page/player_page_state.h"

namespace tevano {
namespace {

// The icons are ligatures of the font the app carries, whatever fonts the PC has.
TEST(IconFont, TheAppCarriesTheMaterialIconsFont) {
  const int id = PlayerPageState::loadIconFont();
  ASSERT_GE(id, 0);
  EXPECT_TRUE(QFontDatabase::applicationFontFamilies(id).contains(QStringLiteral("Material Icons")));
  EXPECT_EQ(PlayerPageState::loadIconFont(), id);  // loaded once
  EXPECT_EQ(QFontInfo(QFont(QStringLiteral("Material Icons"))).family(),
            QStringLiteral("Material Icons"));
}

}  // namespace
}  // namespace tevano
