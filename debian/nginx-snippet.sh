#!/bin/sh
# Prints the nginx snippet of the package: the location block of the recipe named as the only
# argument (the shipped server block), to include in a server block of the site.
set -eu
block=$(awk '/^    location / { inside = 1 }
     inside { sub(/^    /, ""); print }
     inside && /^}$/ { exit }' "$1")
case "$block" in
  location*"}") ;;
  *) echo "nginx-snippet: no location block in $1" >&2; exit 1 ;;
esac
cat <<'HEAD'
# tabloom behind nginx as FastCGI workers: every *.html file of the site's folder is a template,
# served by long-lived tabloom processes. Include it in the site's server block, for example
# in /etc/nginx/sites-available/default:
#     server {
#         ...
#         root /var/www/html;
#         index index.html;
#         include snippets/tabloom-fastcgi.conf;
#     }
# then start the workers (systemctl enable --now tabloom-fastcgi.socket tabloom-fastcgi@1 ...)
# and run nginx -t && systemctl reload nginx. The workers' settings are their own environment
# (the unit's Environment= lines); a fastcgi_param below reaches each request and wins over it.

HEAD
printf '%s\n' "$block"
