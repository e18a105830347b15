#!/bin/sh
# Stands in for the HUP to inetd: leaves a mark where the test looks.
echo ran > "$VOPAL_SETUP_ROOT/fixinet.ran"
