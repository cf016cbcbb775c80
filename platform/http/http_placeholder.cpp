// The HTTP layer lands here.
