#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "global_config/analytics_defaults.h"
#include "global_config/shared_caches.h"
#include "global_config/startup_tables.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

TEST(StartupTables, Contents) {
  EXPECT_EQ(SettingsSwitchDefaults.size(), 18u);
  EXPECT_EQ(SettingsSwitchDefaults.at("PreDownloadSwitch"), 1);
  EXPECT_EQ(SettingsSwitchDefaults.at("BossKey"), 0);
  EXPECT_EQ(SettingsSwitchDefaults.at("InstalledPkgAutoClearSwitch"), 1);
  EXPECT_EQ(AutoStartSwitchDefaults.size(), 2u);
  EXPECT_EQ(AutoStartSwitchDefaults.at("AppStoreAutoStartSwitch"), 1);
  EXPECT_EQ(AppStateEventNames.size(), 19u);
  EXPECT_EQ(AppStateEventNames.at("INIT"), "app_download_start");
  EXPECT_EQ(AppStateEventNames.at("UnInstallError"), "app_uninstall_error");
  EXPECT_FALSE(AppStateEventNames.contains("init")) << "states compare exactly";
  EXPECT_EQ(SecuritySoftwareWeights.size(), 5u);
  EXPECT_EQ(SecuritySoftwareWeights.at(u"霁原"), 10000);
  EXPECT_EQ(SecuritySoftwareWeights.at(u"Tarvik"), 10);
}

TEST(StartupTables, UploadWorkerCount) {
  const std::pair<unsigned, std::uint32_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {64, 4}};
  for (auto [cpus, workers] : cases) EXPECT_EQ(UploadWorkerCountFor(cpus), workers) << cpus;
  EXPECT_EQ(UploadWorkerCount, UploadWorkerCountFor(std::thread::hardware_concurrency()));
}

TEST(StartupTables, ProxyVariablesAreGoneForTheProgramAndItsChildren) {
  struct Case {
    const char* env;
    const char* kept;
  } cases[] = {
      {"http_proxy=http://127.0.0.1:3128 HTTPS_PROXY=http://127.0.0.1:8443", "http://127.0.0.1:8443"},
      {"HTTP_PROXY=http://u:p@proxy:8080 https_proxy=", "http://u:p@proxy:8080"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_EQ(test_support::RunCommand(
                  std::string("env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY ") + c.env + " " +
                      PROXY_PROBE,
                  &out),
              0);
    EXPECT_EQ(out, std::string("kept=") + c.kept + "\n") << c.env;
  }
}

TEST(StartupTables, EmptyStateOfTheReportingObjects) {
  EXPECT_TRUE(CommonParams.empty());
  EXPECT_TRUE(CommonParamGetters.empty());
  EXPECT_TRUE(UploadWorkerPool.workers.empty());
  EXPECT_FALSE(UploadWorkerPool.running);
  EXPECT_FALSE(ReportLogFile.stream.is_open());
  EXPECT_TRUE(CachedDeviceIdentity.empty());
  ASSERT_NE(ZorpaDll, nullptr);
  EXPECT_FALSE(ZorpaDll->initialised);
  EXPECT_EQ(ZorpaDll->module, nullptr);
  for (std::size_t i = 0; i < ZorpaDllState::kIdentityBytes; ++i) EXPECT_EQ(ZorpaDll->identity[i], 0) << i;
}

TEST(StartupTables, SharedCachesStartEmptyAndKeepWhatTheirUsersPut) {
  {
    std::lock_guard lock(AppDetailCache.mutex);
    EXPECT_TRUE(AppDetailCache.entries.empty());
    AppDetailCache.entries["com.example.game"].app_name = "Game";
  }
  {
    std::lock_guard lock(ProcessCpuSamplers.mutex);
    EXPECT_TRUE(ProcessCpuSamplers.samplers.empty());
    ProcessCpuSamplers.samplers.emplace(42u, std::make_unique<ProcessCpuUsage>(42u));
  }
  EXPECT_EQ(AppDetailCache.entries.at("com.example.game").app_name, "Game");
  EXPECT_EQ(ProcessCpuSamplers.samplers.at(42u)->pid, 42u);
}

TEST(StartupTables, BuiltInKeysBelongTogether) {
  const std::string session = DefaultSessionKey();
  EXPECT_EQ(session.size(), 16u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string wrapped = DefaultWrappedSessionKey();
  EXPECT_EQ(wrapped.size(), 172u);
  const std::string pem = AnalyticsRsaPublicKey();
  EXPECT_EQ(pem.size(), 268u);
  EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), 2);
  EXPECT_EQ(std::string(kBase64Alphabet).size(), 64u);

  // The public key is a 1024-bit RSA key.
  std::unique_ptr<BIO, decltype(&BIO_free)> pub_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                     BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(PEM_read_bio_PUBKEY(pub_bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 1024);

  // The test collector's private key unwraps the wrapped key to the session
  // key.
  const std::string private_pem =
      test_support::ReadFile(std::string(PELRIN_SOURCE_DIR) + "/tools/test_backend/keys/analytics_rsa_private.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::vector<unsigned char> cipher(256);
  const int cipher_len = EVP_DecodeBlock(cipher.data(), reinterpret_cast<const unsigned char*>(wrapped.data()),
                                         static_cast<int>(wrapped.size()));
  ASSERT_GE(cipher_len, 128);  // EVP_DecodeBlock counts the padding bytes too
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  std::vector<unsigned char> plain(256);
  size_t plain_len = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &plain_len, cipher.data(), 128), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data()), plain_len), session);
}

TEST(StartupTables, KeysAreSettings) {
  test_support::TempDir dir;
  const std::string file = (dir.path() / "other.pem").string();
  test_support::WriteFile(file, "-----BEGIN PUBLIC KEY-----\nother\n-----END PUBLIC KEY-----");
  setenv("PELRIN_ANALYTICS_SESSION_KEY", "0123456789abcdef", 1);
  setenv("PELRIN_ANALYTICS_WRAPPED_SESSION_KEY", "d3JhcHBlZA==", 1);
  setenv("PELRIN_ANALYTICS_PUBLIC_KEY_FILE", file.c_str(), 1);
  EXPECT_EQ(DefaultSessionKey(), "0123456789abcdef");
  EXPECT_EQ(DefaultWrappedSessionKey(), "d3JhcHBlZA==");
  EXPECT_EQ(AnalyticsRsaPublicKey(), "-----BEGIN PUBLIC KEY-----\nother\n-----END PUBLIC KEY-----");
  setenv("PELRIN_ANALYTICS_PUBLIC_KEY_FILE", (dir.path() / "missing.pem").c_str(), 1);
  EXPECT_EQ(AnalyticsRsaPublicKey(), "");
}
