// Anchor of the shared library; the units live in the folders below.
