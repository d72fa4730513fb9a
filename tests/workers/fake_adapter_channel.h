// A channel wired to the scriptable fake as an open sequence would leave it, without workers.
#pragma once

#include "channel/channel.h"
#include "fake_usb_platform.h"

namespace canalusb::testing {

// Opens and initialises an adapter on the fake, attaches the channel's commands to it, and
// marks the channel open with its adapter present.
inline void attachToFakeAdapter(FakeUsbPlatform &fake, Channel &channel) {
  DeviceFileHandle file = nullptr;
  fake.openDeviceFile(u"\\\\?\\usb#vid_1209&pid_0001#A1B2C3D4#{x}", &file);
  fake.initialize(file, &channel.usbDevice.interfaceHandle);
  channel.commands.attach(channel.usbDevice.interfaceHandle);
  channel.isOpen = true;
  channel.deviceAlive = true;
}

// Fills the receive queue with empty messages until it holds `count`.
inline void fillReceiveQueue(Channel &channel, uint32_t count) {
  channel.rxQueue.withLockedList([count](NodeList &list, NodeListHelper &helper) {
    while (list.count < count) {
      helper.insertNode(&list, newNodeWithPayload(sizeof(canalMsg)));
    }
  });
}

} // namespace canalusb::testing
