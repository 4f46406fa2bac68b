/*
 * Checks the pure functions of the asset and diagnostic code on small literal inputs: paths to
 * stems, stems to the joined input, repeated names to one asset, and mixed severities to one
 * message.
 */
#include "typst/world.h"

#include <gtest/gtest.h>

namespace inkloom::typst {
namespace {

// An asset over text that outlives the test (a literal).
AssetView asset(std::string_view name, std::string_view content = "") {
  // The view only points at the characters, so a temporary string passed as content would leave it
  // dangling.
  return {name, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}};
}

TEST(FileStem, IsTheLastComponentWithoutItsFinalExtension) {
  struct Case {
    const char* name;
    std::optional<std::string> stem;
  };
  const Case cases[] = {
      {"assets/tenant-logo.png", "tenant-logo"},
      {"assets/public-order-qr.svg", "public-order-qr"},
      {"archive.tar.gz", "archive.tar"},
      {"assets/.hidden", ".hidden"},
      {"README", "README"},
      {"assets/banner/", "banner"},
      {"", std::nullopt},
      {"assets/..", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stem(c.name), c.stem) << c.name;
}

TEST(AssetsInput, JoinsTheStemsInAssetOrderWithoutBlanks) {
  const std::vector<AssetView> assets{asset("assets/tenant-logo.png"), asset("assets/public-order-qr.svg")};
  EXPECT_EQ(assets_input(assets), "tenant-logo,public-order-qr");
  EXPECT_EQ(assets_input({}), "");

  // An empty name and one ending in ".." have no stem. They must add no empty entry, so two of the
  // four assets remain and no stray comma appears.
  const std::vector<AssetView> with_nameless{asset(""), asset("assets/a.png"), asset("x/.."), asset("b.svg")};
  EXPECT_EQ(assets_input(with_nameless), "a,b");
}

TEST(VisibleAssets, TheLaterAssetOfANameReplacesTheEarlier) {
  const std::vector<AssetView> assets{asset("assets/logo.png", "first"), asset("assets/qr.svg", "qr"),
                                      asset("assets/logo.png", "second")};
  const auto visible = visible_assets(assets);
  ASSERT_EQ(visible.size(), 2u);
  // Comparing addresses shows which of the two equal names won: the third asset, in the slot the
  // first one opened.
  EXPECT_EQ(visible[0], &assets[2]);
  EXPECT_EQ(visible[1], &assets[1]);
}

TEST(JoinDiagnostics, JoinsTheErrorsInOrderAndLeavesOutWarnings) {
  const std::vector<Diagnostic> diagnostics{
      {1, "expected expression"}, {2, "unused variable"}, {4, "import"}, {1, "unclosed delimiter"}};
  EXPECT_EQ(join_diagnostics(diagnostics), "expected expression; unclosed delimiter");
  EXPECT_EQ(join_diagnostics({}), "");
}

}  // namespace
}  // namespace inkloom::typst
