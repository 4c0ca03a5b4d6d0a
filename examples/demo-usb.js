'use strict';
// The tour of `make demo` on the real USB stack: inside the guest of
// `make demo-usb`, the virtual box is served over dummy_hcd by kestrin-gadget
// and the addon reaches it through the system's hidapi, libusb and the kernel.
const { Gadget, waitFor } = require('../test/usb/gadget');
const envelopes = require('../test/usb/envelopes');
const { newInstance } = require('..');
const { tour, SERIAL } = require('./demo/virtual');
const say = require('./demo/say');

async function main() {
  const box = await Gadget.start({ udc: 0, serial: SERIAL, firmware: 12, bootloader: 3 });
  try {
    const k = newInstance();
    await waitFor(() => k.getBoxList().includes(SERIAL), 20000, 'the box on the bus');
    say.heading('On the real USB stack');
    say.line('the box model is served as a USB HID device (dummy_hcd + the HID gadget);');
    say.line('this process reaches it through kestrin.node and the system hidapi (libusb).');
    const server = {
      seal: envelopes.seal,
      open: envelopes.open,
      image: ({ version, size }) => envelopes.image(version, size),
    };
    await tour({ server, key: box.key, end: () => {} });
  } finally {
    await box.stop();
  }
}

main().then(() => {
  console.log(`\nDone in ${say.elapsed()}.`);
}, (error) => {
  console.error(error);
  process.exitCode = 1;
});
