// The consumer's own library named platform: its target must not clash with
// any of Quorix's.
int ConsumerPlatformVersion() { return 1; }
