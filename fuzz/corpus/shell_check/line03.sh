echo <<EOF
body $(echo inside)
EOF