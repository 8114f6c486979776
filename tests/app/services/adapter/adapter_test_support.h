#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/services/firebase_audio_source.h"
#include "support/test_loop.h"
#include "support/fake_authentication.h"
#include "support/fake_http_client.h"
#include "support/fake_ntp_client.h"

namespace tevano::testing {

// The adapter on fakes, with a short HTTPS bound so time-outs need little virtual time.
struct AdapterFixture {
  static constexpr const char* kBaseUrl = "https://functions.test/";
  static constexpr Duration kBound = std::chrono::seconds(2);

  TestLoop loop;
  std::shared_ptr<FakeAuthentication> auth = std::make_shared<FakeAuthentication>();
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  std::shared_ptr<FakeNtpClient> ntp = std::make_shared<FakeNtpClient>();
  FirebaseAudioSource source{BackendClients{nullptr, auth, nullptr, http, ntp}, kBaseUrl, kBound};

  static std::string url(const std::string& function) { return kBaseUrl + function; }
};

// The failure a finished task ended with; nullptr when it succeeded.
template <class T>
std::exception_ptr failureOf(const Task<T>& task) {
  try {
    task.get();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The AudioSourceException inside a failure, if that is what it is.
inline std::optional<AudioSourceException> audioSourceFailure(std::exception_ptr failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const AudioSourceException& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace tevano::testing
