// An application whose bundle name is as long as a file name may be (255 bytes, characters of
// two, three and four bytes among them): installed fresh, updated, and an update cut off part
// of the way through its swap, then the next start's recovery.
//
// Every request and every recovery runs in a child of its own, with its own vendor stand-in,
// so that this process starts no thread and may fork at any time; the checks look at the
// folders the children leave.
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_job.hpp"
#include "disk/tree_swap.hpp"
#include "files.hpp"
#include "operations/coordinator/coordinator.hpp"
#include "operations/install/install.hpp"
#include "page_view.hpp"
#include "sample_bundle.hpp"
#include "startup/recovery_services.hpp"
#include "state/journal.hpp"
#include "vendor_install_sources.hpp"
#include "vendor_standin/vendor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tervalune_solmere_hub;
using disk::tree_swap::Step;
using test_support::names_in;

// "Quennet " and 27 times "é€🍋": 251 bytes, so that the bundle "<name>.app" has 255.
std::string long_display_name() {
  std::string name = "Quennet ";
  for (int i = 0; i < 27; ++i) name += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\x8B";
  return name;
}

class LongBundleName : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bundle_name().size(), disk::tree_swap::kLongestName);
    fs::create_directories(root_.path() / "tmp");
    for (const char* version : {"1.0.0", "1.1.0"}) {
      test_support::SampleBundle bundle;
      bundle.name = long_display_name();
      bundle.version = version;
      test_support::write_sample_bundle(release_folder(version), bundle);
    }
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path data_dir() const { return root_.path() / "data"; }
  fs::path release_folder(const std::string& version) const { return root_.path() / "releases" / version; }
  static std::string bundle_name() { return long_display_name() + ".app"; }
  fs::path applications() const { return home() / "Applications" / "Tervalune"; }
  fs::path target() const { return applications() / bundle_name(); }
  std::string version_at_target() const {
    const std::string plist = test_support::read_file(target() / "Contents" / "Info.plist");
    for (const char* version : {"1.0.0", "1.1.0"}) {
      if (plist.find(std::string("<string>") + version + "</string>") != std::string::npos) return version;
    }
    return "neither";
  }

  // Starts a vendor stand-in of this process's own serving release `version`.
  std::expected<std::unique_ptr<vendor_standin::Vendor>, std::string> vendor_serving(const std::string& version) const {
    auto vendor = vendor_standin::Vendor::start();
    if (!vendor) return std::unexpected("no vendor: " + vendor.error());
    // The stand-in's archive writer takes names that are not ASCII only under a UTF-8 locale;
    // the hub's side reads them in the C locale, as every other test here runs.
    const std::string locale = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) return std::unexpected("no C.UTF-8 locale");
    auto published = (*vendor)->publish_app({.id = "quennet",
                                             .display_name = long_display_name(),
                                             .bundle_name = long_display_name(),
                                             .version = version,
                                             .artifact = vendor_standin::BundleFolder{release_folder(version) / bundle_name()},
                                             .bundle_id = "com.tervalune.quennet",
                                             .artifact_name = "Quennet.app.tar.gz"});
    std::setlocale(LC_ALL, locale.c_str());
    if (!published) return std::unexpected("not published: " + published.error());
    return std::move(*vendor);
  }

  // Release `version` asked for in a child with a vendor of its own; `at_step` (when set)
  // hears the swap's steps there. The request's action, or what went wrong.
  std::string install_in_child(const std::string& version, const std::function<void(Step)>& at_step = {}) const {
    auto answer = test_support::run_in_child([] { return true; }, [&]() -> std::string {
      auto vendor = vendor_serving(version);
      if (!vendor) return vendor.error();
      auto sources = test_support::install_sources_served_by(**vendor);
      sources.data_dir = data_dir();
      // No system applications folder: fresh installs go below the home folder.
      sources.roots = {home() / "no-system-applications", home()};
      sources.temp_root = root_.path() / "tmp";
      sources.on_swap_step = at_step;
      operations::coordinator::InstallCoordinator coordinator;
      auto page = std::make_shared<test_support::PageView>(false);
      auto outcome = operations::install::install_or_update(coordinator, sources, "quennet", framework::Channel(1, page));
      return outcome ? std::string(sjson::to_string(outcome->action)) : "failed: " + outcome.error().message;
    });
    return answer ? *answer : answer.error().message();
  }

  // The start-up recovery as the hub runs it, in a child with this test's home and data
  // folders and the vendor's catalogue: its decisions, or what went wrong.
  std::string recover_in_child() const {
    auto answer = test_support::run_in_child([] { return true; }, [&]() -> std::string {
      auto vendor = vendor_serving("1.1.0");
      if (!vendor) return vendor.error();
      for (const auto& [name, value] : (*vendor)->environment()) ::setenv(name.c_str(), value.c_str(), 1);
      ::setenv("HOME", home().c_str(), 1);
      ::setenv("XDG_DATA_HOME", data_dir().c_str(), 1);
      auto decisions = state::journal::recover_on_startup(startup::recovery_services(data_dir()), data_dir());
      if (!decisions) return "failed: " + decisions.error().to_string();
      std::string text;
      for (const auto& decision : *decisions) text += std::string(state::journal::variant_name(decision.kind)) + ";";
      return text;
    });
    return answer ? *answer : answer.error().message();
  }

  test_support::TempFolder root_;
};

TEST_F(LongBundleName, InstallsFreshAndUpdates) {
  EXPECT_EQ(install_in_child("1.0.0"), "install");
  EXPECT_EQ(version_at_target(), "1.0.0");
  EXPECT_EQ(names_in(applications()), std::vector<std::string>{bundle_name()});

  EXPECT_EQ(install_in_child("1.1.0"), "update");
  EXPECT_EQ(version_at_target(), "1.1.0");
  EXPECT_EQ(names_in(applications()), std::vector<std::string>{bundle_name()});
  EXPECT_TRUE(state::journal::load_pending(data_dir()).empty());
}

// The update ends (as a crash would end it) at a step of its swap; the next start's recovery
// finds the names it recorded and settles the swap: the whole old or the whole new bundle at
// the target, nothing beside it, the journal empty.
TEST_F(LongBundleName, ASwapCutOffIsSettledByTheNextStart) {
  struct Case {
    Step ended_at;
    const char* then_at_target;
  };
  for (const Case& c : {Case{Step::Staged, "1.0.0"}, Case{Step::Swapped, "1.1.0"}}) {
    SCOPED_TRACE(disk::tree_swap::to_string(c.ended_at));
    fs::remove_all(home() / "Applications");
    fs::remove_all(data_dir());
    ASSERT_EQ(install_in_child("1.0.0"), "install");
    const std::string ended = install_in_child("1.1.0", [&](Step step) {
      if (step == c.ended_at) ::_exit(0);
    });
    EXPECT_NE(ended, "update") << "the update was not cut off";
    ASSERT_EQ(state::journal::load_pending(data_dir()).size(), 1u);
    EXPECT_EQ(names_in(applications()).size(), 2u) << "nothing was left beside the bundle to settle";

    EXPECT_EQ(recover_in_child(), "Finalized;");
    EXPECT_EQ(version_at_target(), c.then_at_target);
    EXPECT_EQ(names_in(applications()), std::vector<std::string>{bundle_name()});
    EXPECT_TRUE(state::journal::load_pending(data_dir()).empty());
  }
}

}  // namespace
