// SPDX-License-Identifier: MIT
#include "remote_boards.h"

#include <cstdio>
#include <fstream>

namespace {

int logAttach(CKestrimHandle, void *context) {
  static_cast<EventLog *>(context)->add("attach");
  return 0;
}
int logDetach(CKestrimHandle, void *context) {
  static_cast<EventLog *>(context)->add("detach");
  return 0;
}
int logError(CKestrimHandle, void *context, int code, const char *text) {
  static_cast<EventLog *>(context)->add("error " + std::to_string(code) + " " + text);
  return 0;
}

}  // namespace

void RemoteBoardFixture::TearDown() {
  if (HasFailure()) {
    std::fprintf(stderr, "broker log:\n%s\n", broker_.log().c_str());
    if (server_) std::fprintf(stderr, "server errors:\n%s\n", server_->errors().c_str());
  }
  for (CKestrimHandle handle : handles_) CKestrim_delete(handle);
  handles_.clear();
  server_.reset();
  KestrimSimTest::TearDown();
}

void RemoteBoardFixture::startBroker() {
  BrokerConfig config;
  config.allowAnonymous = false;
  config.anonymousRules = {};
  config.users = {
      {kServer.name, kServer.password, {"readwrite /KCK/#"}},
      {kClient.name,
       kClient.password,
       {"read /KCK/#", "write /KCK/+/+/Trigger/+", "write /KCK/+/+/Output/+"}},
      {kViewer.name, kViewer.password, {"read /KCK/#"}},
  };
  config.users.insert(config.users.end(), extraUsers_.begin(), extraUsers_.end());
  ASSERT_TRUE(broker_.start(config)) << broker_.error();
}

std::vector<std::string> RemoteBoardFixture::serverArgs() {
  const std::string passwordFile = broker_.directory() + "/server-password";
  std::ofstream(passwordFile) << kServer.password << "\n";
  return {"--broker",        "127.0.0.1:" + std::to_string(broker_.port()),
          "--username",      kServer.name,
          "--password-file", passwordFile};
}

void RemoteBoardFixture::startServer(const std::vector<std::string> &extra) {
  std::vector<std::string> args = serverArgs();
  args.insert(args.end(), extra.begin(), extra.end());
  server_ = std::make_unique<ServerProcess>(runtimeDir(), args, "ready");
  ASSERT_TRUE(server_->started()) << server_->errors();
}

SimProcess *RemoteBoardFixture::startBoardBehindServer(
    const std::vector<std::string> &simArgs, const std::vector<std::string> &serverExtra) {
  startBroker();
  SimProcess *sim = startSim(simArgs);
  startServer(serverExtra);
  return sim;
}

void RemoteBoardFixture::trackDevice(CKestrimHandle device, EventLog *log) {
  handles_.push_back(device);
  CKestrim_set_OnAttach_Handler(device, logAttach, log);
  CKestrim_set_OnDetach_Handler(device, logDetach, log);
  CKestrim_set_OnError_Handler(device, logError, log);
}

int RemoteBoardFixture::openAs(CKestrimHandle device, int serial, const User &user, int keepAlive) {
  if (keepAlive > 0) {
    CKestrimRemoteOptions options{sizeof options, nullptr, nullptr, nullptr, nullptr, keepAlive};
    const int rc = CKestrim_setRemoteOptions(device, &options);
    if (rc != RESULT_OK) return rc;
  }
  return CKestrim_openRemote(device, serial, "127.0.0.1", broker_.port(), user.name, user.password);
}
