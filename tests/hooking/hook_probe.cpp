// A library of the test's own whose routine the hook engine finds by name.

extern "C" {

int probeOffset = 7;

int ProbeScale(int x) { return x * 3 + probeOffset; }
}
