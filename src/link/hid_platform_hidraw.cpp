// HID access through hidraw: being written.
