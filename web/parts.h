// parts.h: reassembly of a binary posted as a series of numbered articles:
// finds every part through the server's header search, spools the encoded
// lines of all parts into a work file, decodes it and sends the download.
#pragma once

void r_parts();   // cmd=parts
